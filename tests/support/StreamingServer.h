#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib
{
class Server;
}

namespace vsk::test
{

// A loopback HTTP server for download tests that shape how a body arrives, which the fake
// vendor server (whole answers at once) cannot: without a Content-Length, cut short, or held
// in the middle until the test lets it go. Bodies go out in pieces of 64 KiB.
//
//     StreamingServer server;
//     server.serve ("/p.pkg", { bytes, true, 300000 });  // holds after 300000 bytes
//     ... start a download of server.url ("/p.pkg") ...
//     ASSERT_TRUE (server.waitUntilHolding (10000));
//     server.release();
class StreamingServer
{
public:
    struct Body
    {
        juce::MemoryBlock bytes;
        bool announceLength = true; // Content-Length; otherwise chunked transfer encoding
        juce::int64 holdAfter = -1; // after this many bytes, wait for release() or the server's end
        juce::int64 cutAfter = -1;  // after this many bytes, hang up
    };

    StreamingServer();
    ~StreamingServer();

    juce::String origin() const; // "http://127.0.0.1:PORT"
    juce::String url (const juce::String& path) const { return origin() + path; }

    void serve (const juce::String& path, const Body& body);

    // True once some transfer waits at its hold point.
    bool waitUntilHolding (int timeoutMs);
    void release();

    int count (const juce::String& path) const;

private:
    bool send (const Body& body, size_t offset, size_t limit, void* sink);

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    bool stopped = false;
    std::map<juce::String, int> requestCounts;

    JUCE_DECLARE_NON_COPYABLE (StreamingServer)
};

} // namespace vsk::test
