#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsk::test
{

// A loopback HTTP server that misbehaves in one chosen way, on every path, for the tests of
// what a client does against a broken or hostile server. Each connection has a thread of its
// own; the destructor ends them all at once, whatever they are doing.
//
//     HostileServer server (HostileServer::Behaviour::dripFeed);
//     ... a request to server.url ("/anything") ...
//     EXPECT_EQ (server.requests(), 1);
class HostileServer
{
public:
    enum class Behaviour
    {
        keepsAlive,   // answers every request of a connection with 200 and "{}", keeping it open
        closesKept,   // answers a connection's first request like keepsAlive; at its second, hangs up
        closesQuiet,  // like keepsAlive, but a request after quietCloseMs of silence is read and hung up
                      // unanswered: its close of a quiet connection, late on a busy server, crossing it
        dripFeed,     // the answer, status line first, one byte every 4 ms (250 bytes/s), without end
        neverAnswers, // reads the request and sends nothing
        endlessBody,  // 200 without a length, then data as fast as the client takes it, without end
        overlongBody, // announces 1000 bytes, then sends 8 MiB at once
        hugeJson      // 200 with a valid JSON document of 20 MB, its length announced
    };

    static constexpr juce::int64 announcedLength = 1000; // of overlongBody
    static constexpr int quietCloseMs = 5000;             // of closesQuiet, as the demo vendor's
    static constexpr size_t hugeJsonSize = 20 * 1000 * 1000;

    explicit HostileServer (Behaviour behaviour);
    ~HostileServer();

    juce::String origin() const; // "http://127.0.0.1:PORT"
    juce::String url (const juce::String& path) const { return origin() + path; }

    int requests() const { return requestCount; }
    int connections() const { return connectionCount; }

    // The first bytes of the body that hugeJson sends.
    std::string hugeJsonStart (size_t count) const { return hugeBody.substr (0, count); }

private:
    void accept();
    void serve (int connection);
    bool readRequest (int connection, std::string& pending);
    bool sendAll (int connection, const char* data, size_t size);

    Behaviour behaviour;
    std::string hugeBody;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> requestCount { 0 };
    std::atomic<int> connectionCount { 0 };
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> workers;

    JUCE_DECLARE_NON_COPYABLE (HostileServer)
};

} // namespace vsk::test
