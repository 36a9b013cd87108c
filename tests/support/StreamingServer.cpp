/*
 * Runs an httplib server on a loopback port and registers, per path, a handler that streams a
 * fixed body through send(). send() cuts pieces of at most 64 KiB and stops them exactly at the
 * hold and cut points. One mutex and condition variable tie the handler threads to the test: a
 * transfer reaching its hold point sets holding and waits, waitUntilHolding waits for that, and
 * release() or the destructor lets it go.
 */
#include "support/StreamingServer.h"

#include "support/LoopbackConnections.h"

#include <httplib.h>

#include <algorithm>

namespace vsk::test
{

namespace
{
    constexpr size_t pieceSize = 65536;
}

StreamingServer::StreamingServer()
    : server (std::make_unique<httplib::Server>())
{
    port = serveOnLoopback (*server, thread);
    jassert (port > 0);
}

StreamingServer::~StreamingServer()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        stopped = true;
    }
    // Waking held transfers before stopping lets their handlers return false instead of staying
    // parked while the server shuts down.
    changed.notify_all();
    stopServing (*server, thread, port);
}

juce::String StreamingServer::origin() const
{
    return "http://127.0.0.1:" + juce::String (port);
}

void StreamingServer::serve (const juce::String& path, const Body& body)
{
    // The body is copied once into shared ownership because the providers run after serve() has
    // returned.
    auto shared = std::make_shared<const Body> (body);
    server->Get (path.toStdString(), [this, shared, path] (const httplib::Request&, httplib::Response& response)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            ++requestCounts[path];
        }

        const auto total = shared->bytes.getSize();
        if (shared->announceLength)
        {
            response.set_content_provider (total, "application/octet-stream",
                                           [this, shared] (size_t offset, size_t length, httplib::DataSink& sink)
                                           { return send (*shared, offset, offset + length, &sink); });
        }
        else
        {
            response.set_chunked_content_provider ("application/octet-stream",
                                                   [this, shared, total] (size_t offset, httplib::DataSink& sink)
                                                   {
                                                       // The chunked provider has no length to stop at, so
                                                       // it must end the stream itself.
                                                       if (offset >= total)
                                                       {
                                                           sink.done();
                                                           return true;
                                                       }
                                                       return send (*shared, offset, total, &sink);
                                                   });
        }
    });
}

bool StreamingServer::send (const Body& body, size_t offset, size_t limit, void* sinkPointer)
{
    auto& sink = *static_cast<httplib::DataSink*> (sinkPointer);
    // The cast turns -1 into the largest size_t, which is why each use also checks the signed
    // field.
    const auto holdAt = static_cast<size_t> (body.holdAfter);
    const auto cutAt = static_cast<size_t> (body.cutAfter);

    if (body.cutAfter >= 0 && offset >= cutAt)
        return false; // httplib closes the connection mid-body

    if (body.holdAfter >= 0 && offset >= holdAt)
    {
        std::unique_lock<std::mutex> guard (lock);
        holding = true;
        changed.notify_all();
        // released is never reset, so after one release() every later hold point passes at once.
        changed.wait (guard, [this] { return released || stopped; });
        if (stopped)
            return false;
    }

    // Example: hold at 300000, offset 262144. end = min(327680, 300000) = 300000, so 37856 bytes
    // go out and the next call, at offset 300000, holds.
    auto end = std::min (limit, offset + pieceSize);
    if (body.holdAfter >= 0 && offset < holdAt)
        end = std::min (end, holdAt);
    if (body.cutAfter >= 0 && offset < cutAt)
        end = std::min (end, cutAt);
    return sink.write (static_cast<const char*> (body.bytes.getData()) + offset, end - offset);
}

bool StreamingServer::waitUntilHolding (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);
    // holding also stays set, so this returns true at once after any earlier hold.
    return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return holding; });
}

void StreamingServer::release()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        released = true;
    }
    changed.notify_all();
}

int StreamingServer::count (const juce::String& path) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = requestCounts.find (path);
    // A path that was never requested counts 0.
    return found != requestCounts.end() ? found->second : 0;
}

} // namespace vsk::test
