#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace vsk
{

namespace test
{
    struct HttpTransportTestAccess;
}

// The one HTTP client underneath the vendor API, product images and package downloads, on
// libcurl. Each thread keeps one handle whose connections stay open between its exchanges,
// so a worker that makes many requests to one host pays for one connection (and one TLS
// handshake), not one per request. TLS certificates and host names are always verified.
//
// Every exchange is bounded and can be stopped from outside:
// - the abort flag is looked at while connecting, while waiting for the answer and while
//   reading it, at least every few tens of milliseconds;
// - an optional deadline covers the whole exchange, an optional stall rule ends one that
//   stops moving, and an optional cap ends one whose body grows past it;
// - only http and https are fetched, a redirect from https never leads to plain http, and
//   header lines of ours never follow a redirect to another host, port or scheme;
// - a GET or HEAD that fails on a kept connection before any byte of an answer arrived is
//   sent once more, on a new connection, within the same exchange: the server had closed
//   that connection, which says nothing about the request, and a user must not see a network
//   error for it. A kept connection is not reused after 30 s of quiet, so this is rare.
// - any other request is never sent twice: the server may have acted on it before the
//   connection broke, and only the server knows. So that a server's close of a quiet
//   connection cannot catch it, it goes out only on a connection that has been quiet for
//   less than 2 s, else on a new one; common servers keep a quiet connection 5 s or longer.
// - anything else that fails stays failed: libcurl's own silent repeats are refused, because
//   whether to send a request again after a real failure is the caller's decision.
//
// Blocking; callable from any thread.
class HttpTransport
{
public:
    struct Request
    {
        juce::String method { "GET" };
        juce::String url;            // sent as given: encode it first
        juce::String headers;        // our header lines, each ending in CR LF, sent in this order
        juce::String body;           // sent only when hasBody is set (as UTF-8)
        bool hasBody = false;
        int connectTimeoutMs = 0;    // 0: libcurl's default
        int deadlineMs = 0;          // the whole exchange; 0: none
        int stallSeconds = 0;        // below 100 bytes/s for this long ends the exchange; 0: no such rule
        int maxRedirects = 0;        // 0: a 3xx answer is the answer
        bool failOnErrorStatus = false; // an answer of 400 or above delivers no body
        juce::int64 maxBodyBytes = 0;   // a longer body ends the exchange; 0: no cap
        int receiveBufferBytes = 0;     // libcurl's receive buffer; 0: its default
        const std::atomic<bool>* abort = nullptr;
    };

    enum class Outcome
    {
        complete,      // the whole answer arrived
        failed,        // no connection, a refused redirect, or the connection broke off
        timedOut,      // the deadline passed or the transfer stalled
        aborted,       // the abort flag was raised
        tooLarge,      // the body passed maxBodyBytes
        stoppedBySink  // the body sink asked to stop
    };

    struct Response
    {
        Outcome outcome = Outcome::failed;
        int status = 0;                         // of the last answer; 0 when none arrived
        juce::StringPairArray headers { true }; // of the last answer; names without regard to case
        juce::int64 bodyBytes = 0;              // handed to the sink

        bool complete() const { return outcome == Outcome::complete; }
    };

    // Takes the body piece by piece as it arrives, with the length the server announced (-1
    // when it announced none). Returning false ends the exchange.
    using BodySink = std::function<bool (const char* data, size_t size, juce::int64 announcedLength)>;

    static Response exchange (const Request& request, const BodySink& sink);

    // Collects the body in memory. On tooLarge, body holds its first maxBodyBytes bytes.
    static Response exchange (const Request& request, juce::MemoryBlock& body);

    static bool isRaised (const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

    // Sleeps for the given time, or less when the flag is raised meanwhile; false then.
    static bool pauseUnlessRaised (int milliseconds, const std::atomic<bool>* flag);

private:
    friend struct test::HttpTransportTestAccess; // lets one test trust its own certificate

    // Replaces the system's certificate authorities with one certificate file; empty: the system's.
    static void setTestTrustFile (const juce::String& path);
};

} // namespace vsk
