/*
 * Puts the vendor model behind a VendorServer: each request routed to handle first waits the
 * configured latency, then asks the model for a reply and either writes it whole or, when a rate
 * cap is set and the reply has bytes, streams it through a content provider paced to that rate. A
 * pre-routing hook stamps each request's start in a thread-local that the logger reads and clears
 * to report elapsed milliseconds. stop sets a flag under the lock and wakes every pause, so
 * waiting handlers answer 503 and throttled streams end before the server is stopped and its
 * thread joined.
 */
#include "VendorService.h"

#include "VendorHttp.h"

#include "Utf8.h"

#include <httplib.h>

namespace vsk
{

namespace
{
    // One per thread, so requests answered at once on different threads keep their own start; zero
    // means no start was stamped and the log line then carries no time.
    thread_local double requestStartedMs = 0;

    // A path as it may appear in the log: no query, no control characters, bounded length.
    juce::String loggablePath (const std::string& target)
    {
        // Everything from the first "?" is dropped, so query strings never reach the log.
        auto path = Utf8::decode (target).upToFirstOccurrenceOf ("?", false, false);
        juce::String clean;
        for (auto p = path.getCharPointer(); ! p.isEmpty(); ++p)
            clean << ((*p < 0x20 || *p == 0x7f) ? juce::juce_wchar ('?') : *p);
        // Length counts characters: a 250-character path logs as its first 200 followed by "...".
        return clean.length() > 200 ? clean.substring (0, 200) + "..." : clean;
    }
} // namespace

VendorService::VendorService (VendorModel& vendorModel, Options serviceOptions, std::function<void (const juce::String&)> log)
    : model (vendorModel), options (serviceOptions), logLine (std::move (log)), server (std::make_unique<VendorServer>())
{
    VendorHttp::configure (*server, [this] (const httplib::Request& request, httplib::Response& response)
                           { handle (request, response); });
    server->set_pre_routing_handler ([] (const httplib::Request&, httplib::Response&)
    {
        requestStartedMs = juce::Time::getMillisecondCounterHiRes();
        // Unhandled lets routing go on as if the hook were not there; it only stamps the time.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_logger ([this] (const httplib::Request& request, const httplib::Response& response)
                        { logRequest (request, response); });
}

VendorService::~VendorService()
{
    stop();
}

bool VendorService::bind()
{
    // bindLoopback gives the port or -1; asking for port 0 yields the port actually taken, which
    // origin() then uses.
    boundPort = server->bindLoopback (options.port);
    return boundPort > 0;
}

juce::String VendorService::origin() const
{
    return "http://127.0.0.1:" + juce::String (boundPort);
}

bool VendorService::start()
{
    // listen_after_bind blocks until stop, so it runs on its own thread; the loop checks
    // is_running once a millisecond, at most 5000 times, because a started thread is not yet
    // serving.
    thread = std::thread ([this] { server->listen_after_bind(); });
    for (int waited = 0; ! server->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return server->is_running();
}

void VendorService::stop()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Set under the lock that pause waits with, so no waiter can test the flag and then miss
        // the notify.
        stopped = true;
    }
    stopping.notify_all();
    // Waiters are released first, so workers sitting in a latency pause or a throttled stream
    // return promptly and the join below does not wait out their delays.
    server->stop();
    if (thread.joinable())
        thread.join();
}

bool VendorService::pause (int milliseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    // A zero or negative latency skips the wait but still reports whether stopping began.
    if (milliseconds > 0)
        stopping.wait_for (guard, std::chrono::milliseconds (milliseconds), [this] { return stopped; });
    return ! stopped;
}

void VendorService::handle (const httplib::Request& request, httplib::Response& response)
{
    if (! pause (options.latencyMs))
    {
        VendorHttp::write (VendorReply::error (503, "shutting_down", "The service is stopping."), response);
        return;
    }

    const auto reply = model.answer (VendorHttp::requestFrom (request));
    // Only replies with bytes are throttled; empty ones are written at once.
    if (options.bytesPerSecond > 0 && ! reply.bytes.isEmpty())
        stream (reply, response);
    else
        VendorHttp::write (reply, response);
}

void VendorService::stream (const VendorReply& reply, httplib::Response& response)
{
    response.status = reply.status;
    for (const auto& name : reply.headers.getAllKeys())
        response.set_header (name.toStdString(), reply.headers[name].toStdString());

    auto bytes = std::make_shared<juce::MemoryBlock> (reply.bytes);
    const auto rate = options.bytesPerSecond;
    const auto started = std::make_shared<double> (0.0);
    // About twenty slices a second, so progress moves smoothly even at low rates.
    const auto slice = (size_t) juce::jmax ((juce::int64) 1, rate / 20);

    response.set_content_provider (bytes->getSize(), reply.contentType.toStdString(),
        [this, bytes, rate, started, slice] (size_t offset, size_t length, httplib::DataSink& sink)
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (*started == 0) // the first slice; a range request starts past the beginning
                *started = now - (double) offset * 1000.0 / (double) rate;
            const auto chunk = std::min (length, slice);
            // Each slice leaves when the bytes before it have had their share of time.
            const auto due = *started + (double) (offset + chunk) * 1000.0 / (double) rate;
            if (! pause ((int) std::ceil (due - now)))
                return false;
            return sink.write (static_cast<const char*> (bytes->getData()) + offset, chunk);
        });
}

void VendorService::logRequest (const httplib::Request& request, const httplib::Response& response)
{
    // A streamed answer leaves body empty, so its size comes from the content length.
    const auto size = response.body.empty() ? response.content_length_ : response.body.size();
    auto line = juce::Time::getCurrentTime().formatted ("%H:%M:%S ") + Utf8::decode (request.method) + " "
              + loggablePath (request.target) + " -> " + juce::String (response.status) + " (" + juce::String ((juce::int64) size) + " B";
    if (requestStartedMs > 0)
        line << ", " << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - requestStartedMs) << " ms";
    line << ")";
    if (response.has_header ("X-Request-Id"))
        line << " " << Utf8::decode (response.get_header_value ("X-Request-Id"));
    // Cleared so a later request on this thread with no stamp is not timed from this one.
    requestStartedMs = 0;
    logLine (line);
}

} // namespace vsk
