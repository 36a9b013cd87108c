/*
 * Exercises HttpTransport::exchange against test servers that misbehave on purpose, and against a
 * TLS server. Each test builds a request with get, adds a bound such as a deadline, stall rule,
 * body cap, abort flag or redirect limit, runs it through fetch, which times the call, then checks
 * outcome, status, delivered bytes and what the server counted. The cases cover cutting off
 * hostile servers, an abort raised before sending, connections kept per thread, which lost
 * requests are sent once more, skipping connections left quiet, failures that stand, https-to-http
 * redirects and untrusted certificates.
 */
#include "HttpTransport.h"

#include "support/FakeVendorServer.h"
#include "support/HostileServer.h"
#include "support/HttpTransportTestAccess.h"
#include "support/TestSupport.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using namespace vsk;
using namespace vsk::test;
using Outcome = HttpTransport::Outcome;
using Behaviour = HostileServer::Behaviour;

namespace
{
// 16 * mebibyte is 16,777,216 bytes, the cap that the 20 MB JSON case must run into.
constexpr juce::int64 mebibyte = 1024 * 1024;

// A high-resolution counter, used only for differences between two readings.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

struct Fetched
{
    HttpTransport::Response response;
    juce::MemoryBlock body;
    double tookMs = 0;
};

// The body is filled through the reference passed to exchange, and tookMs covers only that call.
Fetched fetch (const HttpTransport::Request& request)
{
    Fetched fetched;
    const auto start = nowMs();
    fetched.response = HttpTransport::exchange (request, fetched.body);
    fetched.tookMs = nowMs() - start;
    return fetched;
}

// A GET with a 5 s connect timeout; every other bound is left as Request sets it, for each test to
// change.
HttpTransport::Request get (const juce::String& url)
{
    HttpTransport::Request request;
    request.url = url;
    request.connectTimeoutMs = 5000;
    return request;
}

// Raises a flag after a while, from a thread of its own.
class RaiseLater
{
public:
    // The flag is captured by reference, so it must outlive this object; the sleep starts as soon
    // as it is constructed.
    RaiseLater (std::atomic<bool>& flag, int afterMs)
        : thread ([&flag, afterMs] { juce::Thread::sleep (afterMs); flag = true; })
    {
    }
    // Joining here means the scope holding a RaiseLater cannot close before the flag is raised,
    // even when the exchange ended first.
    ~RaiseLater() { thread.join(); }

private:
    std::thread thread;
};
} // namespace

//==============================================================================
TEST (HttpTransport, EveryHostileServerIsCutOffWithinItsBound)
{
    struct Case
    {
        const char* name;
        Behaviour behaviour;
        // Sets this case's limit on the request before it is sent.
        std::function<void (HttpTransport::Request&)> bound;
        Outcome outcome;
        double minMs, maxMs;
        juce::int64 bodyBytes; // what reached the caller, at most
    };

    // Shared by the aborting cases through their reference captures; each round's RaiseLater sets
    // it after 300 ms, which is why those cases expect at least 250 ms.
    std::atomic<bool> stop { false };
    // Example: a 1000 ms deadline against a drip-fed answer must end as timedOut between 900 and
    // 3000 ms with at most 1000 bytes delivered; the stopped endless body gets a 1 << 30 cap so
    // that the abort, not the cap, ends it.
    const Case cases[] = {
        { "drip-fed answer against a deadline", Behaviour::dripFeed, [] (auto& r) { r.deadlineMs = 1000; },
          Outcome::timedOut, 900, 3000, 1000 },
        { "drip-fed answer, stopped", Behaviour::dripFeed, [&] (auto& r) { r.abort = &stop; },
          Outcome::aborted, 250, 1500, 1000 },
        { "answer that never starts, against a deadline", Behaviour::neverAnswers, [] (auto& r) { r.deadlineMs = 1000; },
          Outcome::timedOut, 900, 3000, 0 },
        { "answer that never starts, against the stall rule", Behaviour::neverAnswers, [] (auto& r) { r.stallSeconds = 1; },
          Outcome::timedOut, 900, 3500, 0 },
        { "answer that never starts, stopped", Behaviour::neverAnswers, [&] (auto& r) { r.abort = &stop; },
          Outcome::aborted, 250, 1500, 0 },
        { "endless body against a cap", Behaviour::endlessBody, [] (auto& r) { r.maxBodyBytes = mebibyte; },
          Outcome::tooLarge, 0, 3000, mebibyte },
        { "endless body, stopped", Behaviour::endlessBody, [&] (auto& r) { r.abort = &stop; r.maxBodyBytes = 1 << 30; },
          Outcome::aborted, 250, 1500, 1 << 30 },
        { "body longer than announced", Behaviour::overlongBody, [] (auto&) {},
          Outcome::complete, 0, 3000, HostileServer::announcedLength },
        { "20 MB JSON against a 16 MiB cap", Behaviour::hugeJson, [] (auto& r) { r.maxBodyBytes = 16 * mebibyte; },
          Outcome::tooLarge, 0, 3000, 16 * mebibyte },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostileServer server (c.behaviour);
        auto request = get (server.url ("/x"));
        c.bound (request);
        // The previous round's RaiseLater left the flag raised, so it is lowered before this
        // exchange.
        stop = false;

        Fetched fetched;
        {
            // The inner block ends only after the raising thread has joined, so no thread still
            // holds stop when the checks run.
            const RaiseLater raise (stop, 300);
            fetched = fetch (request);
        }

        EXPECT_EQ (fetched.response.outcome, c.outcome);
        EXPECT_GE (fetched.tookMs, c.minMs);
        EXPECT_LT (fetched.tookMs, boundUnderLoad (c.maxMs));
        EXPECT_LE (fetched.response.bodyBytes, c.bodyBytes);
        // The reported byte count must match what was actually handed to the caller.
        EXPECT_EQ ((juce::int64) fetched.body.getSize(), fetched.response.bodyBytes);
        EXPECT_EQ (server.requests(), 1) << "never asked twice";
        // A capped body still delivers exactly the cap, and an overlong body delivers exactly the
        // announced length.
        if (c.outcome == Outcome::tooLarge || c.outcome == Outcome::complete)
        {
            EXPECT_EQ (fetched.response.bodyBytes, c.bodyBytes) << "what fits is handed on whole";
        }
        if (c.behaviour == Behaviour::hugeJson)
        {
            // The first 40 characters show that the kept part is the start of the server's JSON,
            // not some later chunk.
            EXPECT_EQ (fetched.body.toString().substring (0, 40).toStdString(), server.hugeJsonStart (40));
        }
    }
}

TEST (HttpTransport, AnAbortRaisedBeforehandSendsNothing)
{
    HostileServer server (Behaviour::keepsAlive);
    std::atomic<bool> stop { true };
    auto request = get (server.url ("/x"));
    request.abort = &stop;

    const auto fetched = fetch (request);

    EXPECT_EQ (fetched.response.outcome, Outcome::aborted);
    EXPECT_EQ (fetched.response.status, 0);
    // Gives a connection that might arrive late time to be counted before the server is asked.
    juce::Thread::sleep (100);
    EXPECT_EQ (server.connections(), 0);
}

TEST (HttpTransport, EachThreadKeepsItsConnectionOpenForItsNextExchange)
{
    HostileServer server (Behaviour::keepsAlive);

    // Five GETs in a row from one thread must share a single connection.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (fetch (get (server.url ("/x"))).response.status, 200);
    EXPECT_EQ (server.requests(), 5);
    EXPECT_EQ (server.connections(), 1);

    // A second thread opens a connection of its own: 7 requests over 2 connections.
    std::thread other ([&]
    {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ (fetch (get (server.url ("/y"))).response.status, 200);
    });
    other.join();
    EXPECT_EQ (server.requests(), 7);
    EXPECT_EQ (server.connections(), 2);
}

TEST (HttpTransport, OnlyAGetOrHeadThatAKeptConnectionLostUnansweredGoesOnceMoreOnANewOne)
{
    // The server reads the second request of each connection and hangs up: whether it acted on
    // it, the client cannot know.
    struct Case
    {
        const char* method;
        Outcome outcome;
        int status;
        int requests;    // reaching the server, the first answered one included
        int connections;
    };
    // GET and HEAD are sent once more on a new connection (3 requests, 2 connections); POST and
    // DELETE fail with status 0 after 2 requests on 1 connection.
    const Case cases[] = {
        { "GET", Outcome::complete, 200, 3, 2 },
        { "HEAD", Outcome::complete, 200, 3, 2 },
        { "POST", Outcome::failed, 0, 2, 1 },
        { "DELETE", Outcome::failed, 0, 2, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.method);
        HostileServer server (Behaviour::closesKept);
        auto request = get (server.url ("/x"));
        request.method = c.method;
        // Only POST declares a body, though every case sets one.
        request.hasBody = juce::String (c.method) == "POST";
        request.body = "{}";

        // The answered first request leaves a kept connection for the request under test.
        EXPECT_EQ (fetch (request).response.status, 200);
        const auto second = fetch (request);

        EXPECT_EQ (second.response.outcome, c.outcome);
        EXPECT_EQ (second.response.status, c.status);
        EXPECT_EQ (server.requests(), c.requests);
        EXPECT_EQ (server.connections(), c.connections);
    }
}

TEST (HttpTransport, ARequestNeverSentTwiceSkipsAConnectionQuietForTwoSeconds)
{
    // A server closes connections quiet for 5 s, and on a busy machine its close crosses a
    // request sent at 5.3 s. Each case runs on a thread of its own, so on connections of its
    // own, and all of them wait out the quiet together.
    struct Case
    {
        const char* name;
        const char* method;
        int quietMs;     // between the first answer and the request under test
        int requests;    // reaching the server, the first answered one included
        int connections;
    };
    // A POST right after an answer reuses the connection; after 2.5 s it opens a new one. A GET
    // after the server's limit counts 3 requests over 2 connections, so it went once more on a new
    // connection after losing the kept one.
    const Case cases[] = {
        { "POST soon after", "POST", 0, 2, 1 },
        { "POST after 2.5 s", "POST", 2500, 2, 2 },
        { "POST after the server's limit", "POST", HostileServer::quietCloseMs + 300, 2, 2 },
        { "GET after the server's limit", "GET", HostileServer::quietCloseMs + 300, 3, 2 },
    };

    std::vector<std::thread> threads;
    for (const auto& c : cases)
        threads.emplace_back ([&c]
        {
            SCOPED_TRACE (c.name);
            HostileServer server (Behaviour::closesQuiet);
            auto request = get (server.url ("/x"));
            request.method = c.method;
            request.hasBody = juce::String (c.method) == "POST";
            request.body = "{}";

            EXPECT_EQ (fetch (request).response.status, 200);
            juce::Thread::sleep (c.quietMs); // the quiet itself is what is tested
            const auto second = fetch (request);

            EXPECT_EQ (second.response.outcome, Outcome::complete);
            EXPECT_EQ (second.response.status, 200);
            EXPECT_EQ (server.requests(), c.requests);
            EXPECT_EQ (server.connections(), c.connections);
        });
    for (auto& thread : threads)
        thread.join();
}

TEST (HttpTransport, AFailureOnANewConnectionOrOnTheSecondSendingStands)
{
    struct Case
    {
        const char* name;
        bool keptConnection; // an answered request went first on the same connection
        int drops;           // of the request under test, in a row
        int sent;            // times it reached the server
    };
    // On a new connection one drop fails the request after a single sending; on a kept connection
    // the request is sent once more on a new one, and the second drop stands.
    const Case cases[] = {
        { "new connection", false, 1, 1 },
        { "kept connection, then a new one", true, 2, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeVendorServer server;
        server.script ("GET", "/first", FakeResponse::text (200, "fine"));
        // The request is dropped for c.drops sendings, after which the next one gets the 404
        // checked below.
        server.script ("GET", "/second", FakeResponse::dropped(), c.drops);
        if (c.keptConnection)
        {
            EXPECT_EQ (fetch (get (server.origin() + "/first")).response.status, 200);
        }

        const auto dropped = fetch (get (server.origin() + "/second"));

        EXPECT_EQ (dropped.response.outcome, Outcome::failed);
        EXPECT_EQ (dropped.response.status, 0);
        EXPECT_EQ (server.count ("GET", "/second"), c.sent);

        const auto again = fetch (get (server.origin() + "/second"));
        EXPECT_EQ (again.response.status, 404) << "the caller's own repeat goes through";
        EXPECT_EQ (server.count ("GET", "/second"), c.sent + 1);
    }
}

TEST (HttpTransport, RedirectsNeverLeadFromHttpsBackToHttp)
{
    TlsTestServer secure;
    FakeVendorServer plain;
    const auto bytes = juce::MemoryBlock ("package bytes", 13);
    plain.serveFile ("/files/p.pkg", bytes, "application/octet-stream");
    secure.serve ("/files/p.pkg", bytes);
    // /down goes straight from https to http, /up leads from http through /hop to http, and
    // /across stays on https.
    secure.redirect ("/down", plain.origin() + "/files/p.pkg");
    secure.redirect ("/across", secure.url ("/files/p.pkg"));
    secure.redirect ("/hop", plain.origin() + "/files/p.pkg");
    plain.script ("GET", "/up", FakeResponse::text (302, {}).withHeader ("Location", secure.url ("/hop")));

    struct Case
    {
        const char* name;
        juce::String url;
        Outcome outcome;
        int status;
    };
    const Case cases[] = {
        { "https to http", secure.url ("/down"), Outcome::failed, 302 },
        { "http to https to http", plain.origin() + "/up", Outcome::failed, 302 },
        { "https to https", secure.url ("/across"), Outcome::complete, 200 },
    };

    // The test certificate is trusted only while this object lives; the next test runs without it.
    const HttpTransportTestAccess::ScopedTrust trust (secure.certificateFile());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = get (c.url);
        // Three redirects are enough for the two hops of /up, so the limit is not what stops it.
        request.maxRedirects = 3;

        const auto fetched = fetch (request);

        EXPECT_EQ (fetched.response.outcome, c.outcome);
        EXPECT_EQ (fetched.response.status, c.status);
        if (c.outcome == Outcome::complete)
        {
            EXPECT_EQ (fetched.body, bytes);
        }
    }
    // Only /across may reach a file, and only over https.
    EXPECT_EQ (plain.count ("GET", "/files/p.pkg"), 0) << "nothing fetched over plain http after https";
    EXPECT_EQ (secure.count ("/files/p.pkg"), 1);
}

TEST (HttpTransport, AServerCertificateNobodyTrustsIsRefused)
{
    TlsTestServer secure;
    secure.serve ("/files/p.pkg", juce::MemoryBlock ("x", 1));

    const auto fetched = fetch (get (secure.url ("/files/p.pkg")));

    EXPECT_EQ (fetched.response.outcome, Outcome::failed);
    EXPECT_EQ (fetched.response.status, 0);
    // A count of zero shows the handshake failed before any request reached the server.
    EXPECT_EQ (secure.count ("/files/p.pkg"), 0);
}
