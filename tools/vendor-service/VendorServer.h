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
// sending its head, and hands a connection to a worker only once its whole head is there. A
// head is bounded in bytes, lines and time, a body in time, a connection's silence in time,
// and the number of open connections too: past it the one that has waited longest is closed.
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
        int bodyMs = 10000;              // for the rest of a request once a worker has it
        int writeMs = 10000;             // for a client to take the next bytes of an answer
        size_t maxHeadBytes = 64 * 1024; // request line and headers together
        int maxHeaderLines = 100;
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

    void pollLoop();
    void workLoop();
    void serve (const std::shared_ptr<Connection>& connection);
    bool readWaiting (Connection& connection);
    bool isHeadComplete (Connection& connection) const;
    void dispatch (const std::shared_ptr<Connection>& connection);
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

    std::thread poller;
    std::vector<std::thread> workers;
};

} // namespace vsk
