#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vsk
{

// httplib as Debian builds it gives every connection one of eight workers for as long as the
// connection lasts, and reads a request head of any length at any pace. Eight clients that
// trickle a header byte every few seconds, or a few thousand that connect and say nothing,
// leave nobody to answer; a head of a million lines is read into memory whole.
//
// This server lets one poll loop watch every connection that is between requests or still
// sending one, and hands a connection to a worker only once its whole request is there, body
// included: a worker never waits for a client to send, so slow senders hold no worker. A head
// is bounded in bytes, lines and time, a body in bytes and time, a connection's silence in
// time, the bodies held at once in bytes, the requests waiting for a worker in number, and
// the number of open connections too: past it the one that has waited longest is closed.
// Routing, answers and logging stay httplib's.
class VendorServer : public httplib::Server
{
public:
    struct Limits
    {
        int workers = 32;
        int maxConnections = 512;        // lowered to what the process's file limit allows
        int idleMs = 5000;               // silence before a request's first byte, or between requests
        int headMs = 5000;               // for a whole request head, from its first byte
        int bodyMs = 10000;              // for a request's body, from the end of its head
        int writeMs = 10000;             // for a client to take the next bytes of an answer
        size_t maxHeadBytes = 64 * 1024; // request line and headers together
        int maxHeaderLines = 100;
        size_t maxHeldBodyBytes = 32 * 1024 * 1024; // bodies larger than a head, received and not yet answered, together
        size_t maxQueued = 128;          // whole requests waiting for a worker; the rest wait unread
    };

    VendorServer();
    explicit VendorServer (Limits limits);
    ~VendorServer() override;

    // Binds 127.0.0.1 (port 0: any free one) with a backlog for a burst of clients: httplib
    // listens with five, and past them a busy machine makes a new client wait a second or
    // more for its connection. The port, or -1.
    int bindLoopback (int port);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    class Handoff;
    class ConnectionStream;

    // Called by httplib's accept loop for each new connection (on that loop's thread, see
    // Handoff); it only joins the poll loop.
    bool process_and_close_socket (socket_t socket) override;

    enum class Stage
    {
        receiving, // more of the request is to come
        whole      // the request is all there (or refused): a worker may answer it
    };

    void pollLoop();
    void workLoop();
    void serve (const std::shared_ptr<Connection>& connection);
    bool readWaiting (Connection& connection, short events);
    size_t headEnd (Connection& connection) const;
    void frame (Connection& connection, size_t end);
    bool admitBody (Connection& connection);
    void releaseBody (Connection& connection);
    Stage advance (Connection& connection);
    size_t roomFor (const Connection& connection) const;
    Clock::time_point deadlineOf (const Connection& connection) const;
    bool dispatch (const std::shared_ptr<Connection>& connection);
    void closeConnection (const std::shared_ptr<Connection>& connection);
    void wake();
    void stopServing();

    const Limits limits;
    std::atomic<bool> stopping { false };
    int wakeFd = -1;

    std::mutex lock;
    std::condition_variable work;
    std::vector<std::shared_ptr<Connection>> arriving; // new, or back from a worker
    std::deque<std::shared_ptr<Connection>> ready;     // whole head received, waiting for a worker
    std::set<std::shared_ptr<Connection>> busy;        // with a worker
    size_t openConnections = 0;
    size_t heldBodyBytes = 0;                          // admitted bodies, until their answer

    std::thread poller;
    std::vector<std::thread> workers;
};

} // namespace vsk
