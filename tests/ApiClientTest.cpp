/*
 * Checks ApiClient against three kinds of server: a scripted fake vendor, a hostile server that
 * misbehaves on purpose, and a raw capture that records the exact request bytes. The tests cover
 * URL resolution, retry pauses for GET, single attempts for other methods, token renewal after a
 * 401 or near expiry, one renewal shared by concurrent requests, header and body order on the
 * wire, error records built from responses, and log lines that hold no secrets. Each test gets a
 * fresh fixture: a temporary home, a fake server whose URL goes into the base-URL environment
 * variable, Settings, a Log and the client. Most tests clear the server's request record before
 * acting, so that later counts cover only the exchanges under test.
 */
#include "ApiClient.h"
#include "Models.h"
#include "Settings.h"
#include "support/ApiClientTestAccess.h"
#include "support/FakeVendorServer.h"
#include "support/HostileServer.h"
#include "support/RawHttpCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

using namespace vsk;
using namespace vsk::test;

namespace
{
// The prefix the server's request records show in front of the paths the client is given. For
// example, the client's "/auth/refresh" is recorded as "/api/v2/auth/refresh", because the base
// URL the client resolves against ends in this segment.
const juce::String api2 { "/api/v2" };

// The keys of a JSON text in the order they appear, nested objects included.
juce::StringArray keysInOrder (const juce::String& jsonText)
{
    // The regex takes each quoted run that is followed by optional whitespace and a colon, so keys
    // come out in the order they are written, whatever their depth. For example, {"a": {"b": 1},
    // "c": 2} gives a, b, c.
    juce::StringArray keys;
    const auto text = jsonText.toStdString();
    // Group 1 is the key without its quotes. A quoted value is never followed by a colon in
    // well-formed JSON, so values are not picked up.
    const std::regex key (R"re("([^"]*)"\s*:)re");
    for (auto it = std::sregex_iterator (text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
        keys.add ((*it)[1].str());
    return keys;
}

// Members are built in the order they are declared. The temporary home and the environment
// variable therefore exist before Settings, the Log and the client are constructed, and they are
// torn down after them.
class ApiClientTest : public testing::Test
{
protected:
    static constexpr const char* email = "customer@example.com";
    static constexpr const char* password = "correct horse 1";

    // Signs in through the fixture's client with the fixture's credentials and the remember flag
    // set. Under gtest a failed ASSERT inside this void helper returns only from the helper, so
    // the calling test keeps running unless it checks for that failure itself.
    void signIn()
    {
        // The response status and body are streamed into the failure message, so a failed sign-in
        // shows why it failed.
        const auto response = api.login (email, password, true);
        ASSERT_TRUE (response.succeeded()) << response.status << " " << response.body;
        ASSERT_TRUE (api.getTokens().accessToken.isNotEmpty());
    }

    // The directory and file name must match the ones the Log member is given below, or logText
    // reads a different file from the one the client writes.
    juce::File logFile() const { return Settings::logDirectory().getChildFile ("vsk.log"); }
    // Reads the whole file on every call. The log grows across the rows of a table test, so
    // several tests note its length first and look only at the text that follows.
    juce::String logText() const { return logFile().loadFileAsString(); }

    // The statuses that `threads` product listings, all started at once, end with.
    std::vector<int> listAtOnce (int threads)
    {
        // Each slot starts at -1, so a slot that a thread never filled stands out in a failure.
        // Each thread writes only its own slot, and the vector is never resized while they run, so
        // the writes need no lock.
        std::vector<int> statuses (static_cast<size_t> (threads), -1);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back ([&, i] { statuses[static_cast<size_t> (i)] = api.accountProducts ("machine-1").status; });
        // All workers are joined before the vector is returned, so no thread is still writing a
        // slot when it is read.
        for (auto& worker : workers)
            worker.join();
        return statuses;
    }

    TempHome home;
    FakeVendorServer server;
    // Points the client at this test's fake server for the whole fixture. Tests that need another
    // server replace the variable with a ScopedEnv of their own, and it is put back when that
    // object goes out of scope.
    ScopedEnv apiBase { "VESK_API_BASE", server.baseUrl() };
    Settings settings;
    Log log { Settings::logDirectory(), "vsk.log" };
    // The client keeps references to the settings and the log, so both are declared first and
    // outlive it.
    ApiClient api { settings, log };
};
} // namespace

//==============================================================================
TEST_F (ApiClientTest, IdentifiesItselfAndUsesTheConfiguredBase)
{
    // The client identifies itself as app/version (platform; arch). The same string is expected
    // later as the client header on the wire.
    EXPECT_EQ (api.clientHeader(), "VeskLicenseManager/1.0.7 (macos; x64)");
    EXPECT_EQ (api.getBaseUrl(), server.baseUrl());

    // A newly built client holds no session: both tokens are empty and an expiry of 0 means none
    // is known.
    const auto tokens = api.getTokens();
    EXPECT_TRUE (tokens.accessToken.isEmpty());
    EXPECT_TRUE (tokens.refreshToken.isEmpty());
    EXPECT_EQ (tokens.expiresAtMs, 0);
    // The listener is an empty std::function until a test assigns one.
    EXPECT_FALSE (api.onTokensRefreshed);
}

TEST_F (ApiClientTest, ObjectKeepsTheOrderOfItsPairs)
{
    // The pairs come out in the order they were given, not sorted, which the body-order tests
    // below depend on.
    const auto json = ApiClient::object ({ { "zeta", 1 }, { "alpha", "two" }, { "mid", true } });
    // With the one-line option set, JUCE writes ", " between pairs and ": " after each key, which
    // is the exact text compared here.
    EXPECT_EQ (juce::JSON::toString (json, true), R"({"zeta": 1, "alpha": "two", "mid": true})");
}

TEST_F (ApiClientTest, ResolvesPathsAgainstTheBase)
{
    struct Case
    {
        const char* base;
        const char* path;
        const char* expected;
    };
    // The rows show four rules. An absolute URL with any scheme case passes through unchanged. A
    // path starting with "/api/" (matched case-sensitively) is resolved against the host root and
    // keeps its port. Any other path, with or without a leading slash, is appended to the base. A
    // base ending in a slash does not produce a doubled slash.
    const Case cases[] = {
        { "https://api.vendor.example:8443/api/v2", "HTTPS://cdn.vendor.example/f.pkg", "HTTPS://cdn.vendor.example/f.pkg" },
        { "https://api.vendor.example:8443/api/v2", "http://other.example/x", "http://other.example/x" },
        { "https://api.vendor.example:8443/api/v2", "/api/files/a.pkg", "https://api.vendor.example:8443/api/files/a.pkg" },
        { "https://api.vendor.example/api/v2", "/api/files/a.pkg", "https://api.vendor.example/api/files/a.pkg" },
        { "https://api.vendor.example/api/v2", "/auth/login", "https://api.vendor.example/api/v2/auth/login" },
        { "https://api.vendor.example/api/v2", "auth/login", "https://api.vendor.example/api/v2/auth/login" },
        { "https://api.vendor.example/api/v2", "/API/files", "https://api.vendor.example/api/v2/API/files" },
        { "https://api.vendor.example/api/v2/", "/auth/login", "https://api.vendor.example/api/v2/auth/login" },
        { "http://127.0.0.1:8080/api/v2", "/api/files/a.pkg", "http://127.0.0.1:8080/api/files/a.pkg" },
        // An IPv6 literal keeps its brackets and port.
        { "http://[::1]:8080/api/v2", "/api/files/a.pkg", "http://[::1]:8080/api/files/a.pkg" },
    };

    for (const auto& c : cases)
    {
        // The variable is replaced for this row only and restored when the row ends. The client
        // reads the base afresh, since getBaseUrl reflects the change without rebuilding the
        // client.
        const ScopedEnv base ("VESK_API_BASE", juce::String (c.base));
        // If a base were rejected and the default used instead, the resolve check below would test
        // the wrong base, so the row stops here.
        ASSERT_NE (api.getBaseUrl(), Settings::defaultApiBase()) << "base not accepted: " << c.base;
        EXPECT_EQ (api.resolveUrl (c.path), c.expected) << c.base << " + " << c.path;
    }
}

//==============================================================================
// Retries

TEST_F (ApiClientTest, GetRetriesServerErrorsAfterPausesOf800And1600Ms)
{
    // The fake answers the latest-release endpoint with this release once the scripted answers run
    // out.
    server.setRelease (ApiClient::object ({ { "version", "1.0.8" } }));
    // The trailing 2 makes the fake give the 503 twice. The third attempt reaches the normal
    // release answer.
    server.script ("GET", api2 + "/license-manager/latest", FakeResponse::error (503, "unavailable", "down"), 2);

    const auto response = api.licenseManagerLatest ("macos", "x64");

    EXPECT_EQ (response.status, 200);
    EXPECT_EQ (LmRelease::fromJson (response.json).version, "1.0.8");

    const auto exchanges = server.requestsTo ("GET", api2 + "/license-manager/latest");
    // Two failed attempts plus the one that succeeded.
    ASSERT_EQ (exchanges.size(), 3u);
    // Pauses are measured between the times the server received each request, so they include the
    // time of the exchange before. Both lower bounds allow 5 ms of timer slack under the nominal
    // 800 and 1600 ms, which double from one attempt to the next.
    const auto firstPause = exchanges[1].receivedAtMs - exchanges[0].receivedAtMs;
    const auto secondPause = exchanges[2].receivedAtMs - exchanges[1].receivedAtMs;
    // Each gap is the pause plus one exchange (at least ~100 ms with JUCE); the upper bounds
    // are generous for a loaded machine.
    EXPECT_GE (firstPause, 795.0);
    EXPECT_LT (firstPause, 800.0 + 2000.0);
    EXPECT_GE (secondPause, 1595.0);
    EXPECT_LT (secondPause, 1600.0 + 2000.0);
}

// One row of the parameterised retry test: the answers scripted in order, the number of exchanges
// the server should see, and the final status and network-error flag.
struct AttemptCase
{
    const char* name;
    std::vector<FakeResponse> answers;
    size_t exchanges;
    int status;
    bool networkError;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo (const AttemptCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds the parameter interface to the fixture, so every row gets a fresh server, home and client.
class GetAttemptTest : public ApiClientTest, public testing::WithParamInterface<AttemptCase>
{
};

// From the rows: 501, 404 and 429 end after one exchange. 500, 502 and dropped connections are
// tried three times in all. Three drops end with status 0 and a network error, while two drops are
// followed by the fake's normal 200 on the third try.
TEST_P (GetAttemptTest, RetriesOnlyNetworkErrorsAndServerErrorsOtherThan501)
{
    const auto& c = GetParam();
    server.setRelease (ApiClient::object ({ { "version", "1.0.8" } }));
    // Each scripted answer is used once, in order. Once they run out the fake answers normally.
    for (const auto& answer : c.answers)
        server.script ("GET", api2 + "/license-manager/latest", answer);

    const auto response = api.licenseManagerLatest ("macos", "x64");

    // Dropped connections are counted too, so "ThreeDrops" expects 3.
    EXPECT_EQ (server.count ("GET", api2 + "/license-manager/latest"), static_cast<int> (c.exchanges));
    EXPECT_EQ (response.status, c.status);
    EXPECT_EQ (response.networkError, c.networkError);
}

// The last argument names each instance after the row's name field, so gtest output shows, for
// example, ThreeBadGateways rather than the parameter's bytes.
INSTANTIATE_TEST_SUITE_P (
    Answers, GetAttemptTest,
    testing::Values (
        AttemptCase { "NotImplemented", { FakeResponse::error (501, "", "") }, 1, 501, false },
        AttemptCase { "ThreeServerErrors", { FakeResponse::error (500, "", ""), FakeResponse::error (500, "", ""), FakeResponse::error (500, "", "") }, 3, 500, false },
        AttemptCase { "ThreeBadGateways", { FakeResponse::error (502, "", ""), FakeResponse::error (502, "", ""), FakeResponse::error (502, "", "") }, 3, 502, false },
        AttemptCase { "TwoDropsThenTheRelease", { FakeResponse::dropped(), FakeResponse::dropped() }, 3, 200, false },
        AttemptCase { "ThreeDrops", { FakeResponse::dropped(), FakeResponse::dropped(), FakeResponse::dropped() }, 3, 0, true },
        AttemptCase { "NotFound", { FakeResponse::error (404, "", "") }, 1, 404, false },
        AttemptCase { "TooManyRequests", { FakeResponse::error (429, "rate_limited", "") }, 1, 429, false }),
    [] (const testing::TestParamInfo<AttemptCase>& info) { return std::string (info.param.name); });

// Each POST sees exactly one exchange, whether the answer is a 503, a 500 or a dropped connection.
TEST_F (ApiClientTest, NonGetRequestsAreNeverRetried)
{
    const std::pair<const char*, FakeResponse> answers[] = {
        { "503", FakeResponse::error (503, "", "") },
        { "500", FakeResponse::error (500, "", "") },
        { "dropped", FakeResponse::dropped() },
    };
    for (const auto& [name, answer] : answers)
    {
        // Clears only the record of requests, so each row's count starts from zero while its own
        // scripted answer still applies.
        server.clearRequests();
        server.script ("POST", api2 + "/license-manager/download", answer);

        // Rows after the first ride the connection that the row before kept open.
        const auto response = api.licenseManagerDownload ("macos", "x64");

        // The row name is streamed into the failure message so the failing row can be identified.
        EXPECT_EQ (server.count ("POST", api2 + "/license-manager/download"), 1) << name;
        EXPECT_FALSE (response.succeeded()) << name;
    }
}

TEST_F (ApiClientTest, NoAnswerIsANetworkErrorLoggedWithoutDetails)
{
    // The server is built and destroyed inside the block. Only its URL survives, so requests to it
    // find nothing serving there.
    juce::String closedBase;
    {
        FakeVendorServer gone;
        closedBase = gone.baseUrl();
    }
    const ScopedEnv base ("VESK_API_BASE", closedBase);

    // A POST, so there is exactly one attempt and no retry pauses lengthen the test.
    const auto response = api.passwordReset ("someone@example.com");

    EXPECT_TRUE (response.networkError);
    EXPECT_EQ (response.status, 0);
    EXPECT_TRUE (response.body.isEmpty());
    EXPECT_TRUE (response.json.isVoid());
    // A network failure gives the fixed code and message shown, whatever the rest of the response
    // holds.
    const auto error = response.error();
    EXPECT_EQ (error.code, "network");
    EXPECT_EQ (error.message, "network failure");
    // The level is padded to five characters, hence the two spaces after WARN. The log names the
    // method and the path relative to the base.
    EXPECT_TRUE (logText().contains ("WARN  [api] POST /auth/password-reset -> no response (network)")) << logText();
}

TEST_F (ApiClientTest, AHostileServerEndsEveryRequestWithinItsBoundAsANetworkError)
{
    using Behaviour = HostileServer::Behaviour;
    // Shared by every row. Each row sets it back to false before it starts.
    std::atomic<bool> stop { false };

    struct Case
    {
        const char* name;
        Behaviour behaviour;
        std::function<ApiResponse()> send;
        bool stopLater;   // the caller's stop flag goes up after 300 ms
        // Counts every request the hostile server saw, including attempts that a GET repeated.
        int requests;     // exchanges the server saw
        double maxMs;
        const char* logLine;
    };
    // The timeouts in the rows pass 1000 ms as doRequest's last argument, and the 3000 ms bounds
    // leave room for the whole exchange. The endless GET gets 6000 ms because it is attempted
    // three times, with the 800 and 1600 ms pauses between attempts, and each attempt ends at the
    // 16777216-byte (2^24) cap. The oversized POST is sent once.
    const Case cases[] = {
        // The time-out covers the whole exchange, not only the connection.
        { "drip-fed answer", Behaviour::dripFeed, [&] { return api.doRequest ("GET", "/x", {}, false, 1000); }, false, 1,
          3000, "WARN  [api] GET /x -> no response (network)" },
        { "answer that never starts", Behaviour::neverAnswers, [&] { return api.doRequest ("POST", "/y", {}, false, 1000); },
          false, 1, 3000, "WARN  [api] POST /y -> no response (network)" },
        // A GET that is being stopped makes no further attempt and sleeps no pause.
        { "drip-fed answer, stopped", Behaviour::dripFeed, [&] { return api.get ("/account/products?machine_id=m", true, &stop); },
          true, 1, 1500, "INFO  [api] GET /account/products?machine_id=m -> stopped" },
        { "endless body", Behaviour::endlessBody, [&] { return api.product ("p", &stop); }, false, 3, 6000,
          "WARN  [api] GET /products/p -> answer larger than 16777216 bytes" },
        { "20 MB JSON answer", Behaviour::hugeJson, [&] { return api.licenseManagerDownload ("macos", "x64", &stop); },
          false, 1, 3000, "WARN  [api] POST /license-manager/download -> answer larger than 16777216 bytes" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new hostile server for each row, so the request count starts at zero.
        HostileServer hostile (c.behaviour);
        const ScopedEnv base ("VESK_API_BASE", hostile.url ("/api/v2"));
        stop = false;
        // The thread is started and joined in every row. It raises the flag only in rows that ask
        // for it, 300 ms in.
        std::thread raiser ([&] { if (c.stopLater) { juce::Thread::sleep (300); stop = true; } });

        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto response = c.send();
        const auto took = juce::Time::getMillisecondCounterHiRes() - start;
        // Joined before any expectation, so the thread never outlives the row's locals.
        raiser.join();

        // boundUnderLoad is applied to each row's limit before the comparison.
        EXPECT_LT (took, boundUnderLoad (c.maxMs));
        EXPECT_TRUE (response.networkError);
        EXPECT_EQ (response.status, 0);
        EXPECT_TRUE (response.body.isEmpty());
        EXPECT_TRUE (response.json.isVoid());
        EXPECT_EQ (response.error().code, "network");
        EXPECT_EQ (hostile.requests(), c.requests);
        // The log line tells the causes apart (time-out, stop, size cap), even though the response
        // looks the same for all of them.
        EXPECT_TRUE (logText().contains (c.logLine)) << logText();
    }
}

TEST_F (ApiClientTest, ARequestBeingStoppedDoesNotWaitForAnotherWorkersRenewal)
{
    HostileServer drip (HostileServer::Behaviour::dripFeed);
    const ScopedEnv base ("VESK_API_BASE", drip.url ("/api/v2"));
    // With an empty access token and an unknown expiry, every authorised request tries to renew
    // before it is sent.
    ApiClientTestAccess::setTokens (api, { {}, "held-refresh", 0 }); // every authorised request renews first

    std::atomic<bool> stopRenewal { false }, stopRequest { false };
    // This renewal hangs on the drip-fed answer until stopRenewal is raised at the end.
    std::thread renewing ([&] { api.tryRefresh (&stopRenewal); });
    // Waits until the renewal is on the wire, so the GET below finds it in progress and is not the
    // one that sends it.
    ASSERT_TRUE (pumpUntil ([&] { return drip.requests() == 1; }));

    std::thread raiser ([&] { juce::Thread::sleep (200); stopRequest = true; });
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // This request would otherwise wait for the other thread's renewal. Raising its own stop flag
    // after 200 ms must end it without a renewal of its own.
    const auto response = api.get ("/account/products?machine_id=m", true, &stopRequest);
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;
    raiser.join();
    // Only now is the hanging renewal released, so its thread can be joined.
    stopRenewal = true;
    renewing.join();

    EXPECT_LT (took, 1500.0);
    EXPECT_TRUE (response.networkError);
    // The server saw only the renewal, so the stopped request neither renewed nor sent itself.
    EXPECT_EQ (drip.requests(), 1) << "neither a renewal of its own nor the request went out";
}

TEST_F (ApiClientTest, AKeptConnectionThatTheServerClosesCostsAGetNothingAndAPostItsAnswer)
{
    struct Case
    {
        const char* name;
        std::function<ApiResponse()> send;
        bool succeeds;
        // Counts requests that reached the hostile server. For the GET row that is 3: the first
        // send, the second send's attempt on the closed connection, and its repeat on a new
        // connection.
        int requests;         // reaching the server, the first answered one included
        const char* logLine;  // or nullptr: nothing went wrong that the log should tell
    };
    const Case cases[] = {
        { "GET", [&] { return api.licenseManagerLatest ("macos", "x64"); }, true, 3, nullptr },
        { "POST", [&] { return api.passwordReset ("someone@example.com"); }, false, 2,
          "WARN  [api] POST /auth/password-reset -> no response (network)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // After answering on a connection, this server closes it, so the client's second send goes
        // out on a connection that is already dead.
        HostileServer closing (HostileServer::Behaviour::closesKept);
        const ScopedEnv base ("VESK_API_BASE", closing.url ("/api/v2"));
        // Only text logged by this row is checked, because the log file keeps the lines of earlier
        // rows.
        const auto logBefore = logText().length();

        // The first send always succeeds. It only leaves a kept connection open for the second.
        EXPECT_TRUE (c.send().succeeded());
        const auto second = c.send();

        EXPECT_EQ (second.succeeded(), c.succeeds) << second.status;
        EXPECT_EQ (closing.requests(), c.requests);
        const auto logged = logText().substring (logBefore);
        if (c.logLine != nullptr)
        {
            EXPECT_TRUE (logged.contains (c.logLine)) << logged;
        }
        else
        {
            // For the GET, the repeat on a new connection is silent: no "no response" warning is
            // logged.
            EXPECT_FALSE (logged.contains ("no response")) << "neither a warning nor a retry pause";
        }
    }
}

TEST_F (ApiClientTest, ARequestTheServerActedOnBeforeItsAnswerWasLostIsNeverSentAgain)
{
    // Each request rides the connection that the sign-in before it kept open; the vendor does
    // what it asks and the connection breaks before the answer.
    struct Case
    {
        const char* name;
        const char* method;
        const char* path;
        std::function<bool()> send; // true when it succeeded
        int sent;
    };
    // Each POST is sent exactly once even though the server acted on it and no answer came back.
    // Only the GET row expects a second send, which then succeeds.
    const Case cases[] = {
        { "sign-in", "POST", "/auth/login", [&] { return api.login (email, password, true).succeeded(); }, 1 },
        { "password reset", "POST", "/auth/password-reset", [&] { return api.passwordReset (email).succeeded(); }, 1 },
        { "download grant", "POST", "/downloads/request",
          [&] { return api.downloadRequest ("prod-1", "lic-1", "m", "macos", "x64", {}).succeeded(); }, 1 },
        { "manager grant", "POST", "/license-manager/download",
          [&] { return api.licenseManagerDownload ("macos", "x64").succeeded(); }, 1 },
        { "renewal", "POST", "/auth/refresh", [&] { return api.tryRefresh(); }, 1 },
        { "sign-out", "POST", "/auth/logout", [&] { return api.logout().succeeded(); }, 1 },
        // Changes nothing, so the transport sends it once more on a new connection.
        { "product manifest", "GET", "/products/prod-1", [&] { return api.product ("prod-1").succeeded(); }, 2 },
    };
    // Gives the GET row a manifest to return on its second try.
    server.setManifest ("prod-1", ApiClient::object ({ { "product_id", "prod-1" } }));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh sign-in for every row gives new tokens and a kept connection for the row's
        // request to ride.
        signIn();
        const auto held = api.getTokens();
        // The port of the sign-in's own exchange identifies its connection. The check further down
        // compares it with the port of the row's first request.
        const auto keptConnection = server.requests().back().clientPort;
        int notified = 0;
        api.onTokensRefreshed = [&notified] (const TokenSet&) { ++notified; };
        // Scripted before clearRequests; clearing the record does not remove scripted answers.
        server.script (c.method, api2 + c.path, FakeResponse::droppedAfterActing());
        server.clearRequests();
        const auto logBefore = logText().length();

        const bool succeeded = c.send();

        const auto sent = server.requestsTo (c.method, api2 + c.path);
        EXPECT_EQ (static_cast<int> (sent.size()), c.sent);
        ASSERT_FALSE (sent.empty());
        EXPECT_EQ (sent[0].clientPort, keptConnection) << "the case rode a kept connection";
        // Only a request that was sent again can have succeeded here.
        EXPECT_EQ (succeeded, c.sent > 1);
        const auto warning = juce::String ("WARN  [api] ") + c.method + " " + c.path + " -> no response (network)";
        const auto logged = logText().substring (logBefore);
        // The warning appears exactly when the request was not sent again.
        EXPECT_EQ (logged.contains (warning), c.sent == 1) << logged;
        // A renewal whose answer was lost must keep the tokens it held and must not call the
        // listener.
        if (juce::String (c.name) == "renewal")
        {
            EXPECT_EQ (api.getTokens().refreshToken, held.refreshToken) << "no answer, nothing stored";
            EXPECT_EQ (notified, 0);
        }
    }
}

//==============================================================================
// Token renewal

TEST_F (ApiClientTest, A401RenewsTheTokensAndRepeatsTheRequestOnce)
{
    signIn();
    const auto before = api.getTokens();
    std::vector<TokenSet> notified;
    api.onTokensRefreshed = [&] (const TokenSet& tokens) { notified.push_back (tokens); };
    // From here the fake refuses the access tokens issued so far, so the next authorised request
    // gets a 401.
    server.expireAccessTokens();
    // The sign-in exchange is cleared, so the three requests below are the only ones in the
    // record.
    server.clearRequests();

    const auto response = api.accountProducts ("machine-1");

    EXPECT_EQ (response.status, 200);
    const auto exchanges = server.requests();
    // The sequence is: the request answered 401, one renewal, and one repeat of the request.
    ASSERT_EQ (exchanges.size(), 3u);
    EXPECT_EQ (exchanges[0].method + " " + exchanges[0].path, "GET /api/v2/account/products?machine_id=machine-1");
    EXPECT_EQ (exchanges[0].status, 401);
    EXPECT_EQ (exchanges[1].method + " " + exchanges[1].path, "POST /api/v2/auth/refresh");
    EXPECT_EQ (exchanges[1].json()["refresh_token"].toString(), before.refreshToken);
    // The renewal carries the refresh token in its body and no bearer header.
    EXPECT_FALSE (exchanges[1].hasHeader ("Authorization"));
    EXPECT_EQ (exchanges[2].status, 200);

    const auto after = api.getTokens();
    EXPECT_NE (after.accessToken, before.accessToken);
    EXPECT_NE (after.refreshToken, before.refreshToken);
    // The repeat carries the newly stored access token, not the one refused.
    EXPECT_EQ (exchanges[2].header ("Authorization"), "Bearer " + after.accessToken);

    // Called once per successful renewal, with exactly the set the client now holds.
    ASSERT_EQ (notified.size(), 1u);
    EXPECT_EQ (notified[0].accessToken, after.accessToken);
    EXPECT_EQ (notified[0].refreshToken, after.refreshToken);
    EXPECT_EQ (notified[0].expiresAtMs, after.expiresAtMs);
}

TEST_F (ApiClientTest, A401WithoutRefreshTokenStandsAfterOneExchange)
{
    // No sign-in has happened, so there is no refresh token. The 401 is returned as it is, after a
    // single exchange.
    const auto response = api.accountProducts ("machine-1");

    EXPECT_EQ (response.status, 401);
    const auto exchanges = server.requests();
    ASSERT_EQ (exchanges.size(), 1u);
    EXPECT_FALSE (exchanges[0].hasHeader ("Authorization"));
    // No renewal was attempted, so there is nothing to log as failed.
    EXPECT_FALSE (logText().contains ("token refresh failed"));
}

TEST_F (ApiClientTest, AFailedRenewalLeavesTheTokensAndThe401)
{
    signIn();
    const auto before = api.getTokens();
    int notified = 0;
    api.onTokensRefreshed = [&] (const TokenSet&) { ++notified; };
    server.expireAccessTokens();
    // Only the renewal fails. The request it serves still gets the 401 its first exchange
    // received.
    server.script ("POST", api2 + "/auth/refresh", FakeResponse::error (500, "server_error", "boom"));
    server.clearRequests();

    const auto response = api.accountProducts ("machine-1");

    EXPECT_EQ (response.status, 401);
    EXPECT_EQ (server.requests().size(), 2u); // the request and the renewal, no repeat
    const auto after = api.getTokens();
    EXPECT_EQ (after.accessToken, before.accessToken);
    EXPECT_EQ (after.refreshToken, before.refreshToken);
    EXPECT_EQ (after.expiresAtMs, before.expiresAtMs);
    EXPECT_EQ (notified, 0);
    // The line carries the code from the renewal's error body and ends there.
    EXPECT_TRUE (logText().contains ("WARN  [auth] token refresh failed: server_error\n")) << logText();
}

TEST_F (ApiClientTest, RenewsEarlyOnlyWithinThirtySecondsOfExpiry)
{
    // With a 29 s lifetime the expiry falls inside the 30 s window, so the token is renewed before
    // the request. With 31 s it is not. Each pass signs in again, so the second pass starts with a
    // token issued for 31 s.
    for (const auto& [lifetimeSeconds, renews] : { std::pair { 29, true }, std::pair { 31, false } })
    {
        server.setTokenLifetime (lifetimeSeconds);
        signIn();
        const auto signedIn = api.getTokens();
        // Clearing after the sign-in leaves only the listing and, when renewed, the renewal in
        // front of it.
        server.clearRequests();

        const auto response = api.accountProducts ("machine-1");

        EXPECT_EQ (response.status, 200) << lifetimeSeconds;
        const auto exchanges = server.requests();
        if (renews)
        {
            ASSERT_EQ (exchanges.size(), 2u) << lifetimeSeconds;
            // The renewal goes out before the listing, not after a 401.
            EXPECT_EQ (exchanges[0].pathWithoutQuery(), api2 + "/auth/refresh");
            EXPECT_EQ (exchanges[0].json()["refresh_token"].toString(), signedIn.refreshToken);
            EXPECT_EQ (exchanges[1].header ("Authorization"), "Bearer " + api.getTokens().accessToken);
            EXPECT_NE (api.getTokens().accessToken, signedIn.accessToken);
        }
        else
        {
            ASSERT_EQ (exchanges.size(), 1u) << lifetimeSeconds;
            EXPECT_EQ (exchanges[0].header ("Authorization"), "Bearer " + signedIn.accessToken);
        }
    }
}

TEST_F (ApiClientTest, AnUnknownExpiryNeverRenewsEarlyButAMissingAccessTokenDoes)
{
    // A 10 s lifetime would fall inside the 30 s window if the expiry were known.
    server.setTokenLifetime (10); // would renew early if the expiry were known
    signIn();
    const auto signedIn = api.getTokens();

    // An expiry of 0 means unknown. The token is used without renewing, even though it would in
    // fact run out within the window.
    ApiClientTestAccess::setTokens (api, { signedIn.accessToken, signedIn.refreshToken, 0 });
    server.clearRequests();
    EXPECT_EQ (api.accountProducts ("machine-1").status, 200);
    EXPECT_EQ (server.count ("POST", api2 + "/auth/refresh"), 0);

    // An empty access token is renewed first, whatever the expiry.
    ApiClientTestAccess::setTokens (api, { {}, signedIn.refreshToken, 0 });
    server.clearRequests();
    EXPECT_EQ (api.accountProducts ("machine-1").status, 200);
    const auto exchanges = server.requests();
    ASSERT_EQ (exchanges.size(), 2u);
    EXPECT_EQ (exchanges[0].pathWithoutQuery(), api2 + "/auth/refresh");
    EXPECT_EQ (exchanges[1].header ("Authorization"), "Bearer " + api.getTokens().accessToken);
}

TEST_F (ApiClientTest, ARenewalWithoutNewRefreshTokenOrLifetimeKeepsTheOldOneAnd900Seconds)
{
    signIn();
    const auto before = api.getTokens();
    // The renewal answer holds only an access token: no refresh token and no lifetime.
    server.script ("POST", api2 + "/auth/refresh", FakeResponse::json (200, ApiClient::object ({ { "access_token", "fresh-access" } })));

    const auto start = juce::Time::currentTimeMillis();
    EXPECT_TRUE (api.tryRefresh());
    const auto end = juce::Time::currentTimeMillis();

    const auto after = api.getTokens();
    EXPECT_EQ (after.accessToken, "fresh-access");
    EXPECT_EQ (after.refreshToken, before.refreshToken);
    // The default lifetime is 900 s, counted from the renewal. It must fall between start + 900000
    // ms and end + 900000 ms.
    EXPECT_GE (after.expiresAtMs, start + 900000);
    EXPECT_LE (after.expiresAtMs, end + 900000);
}

TEST_F (ApiClientTest, TryRefreshWithoutRefreshTokenSendsNothing)
{
    // With no refresh token held, the call returns false without contacting the server.
    EXPECT_FALSE (api.tryRefresh());
    EXPECT_TRUE (server.requests().empty());
}

// A request that renews first is cancelled while its renewal is on the wire. Raising the cancel
// flag alone lets the renewal finish and store R2, with one notification. Raising the shutdown
// flag as well ends the renewal, so R1 stays. In neither case is the request itself sent.
TEST_F (ApiClientTest, ARenewalOnTheWireIsKeptThroughACancelAndEndedOnlyByShutdown)
{
    struct Case
    {
        const char* name;
        bool shutdown; // a Cancel is raised in both cases; shutdown raises the renewal's own flag too
        const char* refreshTokenAfter;
        int notified;
    };
    const Case cases[] = {
        { "Cancel", false, "R2", 1 },
        { "shutdown", true, "R1", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.clearRequests();
        // No access token is held, so the download request has to renew before it is sent.
        ApiClientTestAccess::setTokens (api, { {}, "R1", 0 }); // the request renews first
        const auto rotated = ApiClient::object ({ { "access_token", "A2" }, { "refresh_token", "R2" }, { "expires_in", 900 } });
        // The 1500 ms delay keeps the renewal on the wire long enough for the flags to be raised
        // while it is waiting.
        server.script ("POST", api2 + "/auth/refresh", FakeResponse::json (200, rotated).withDelay (1500));
        int notified = 0;
        api.onTokensRefreshed = [&notified] (const TokenSet&) { ++notified; };

        std::atomic<bool> cancel { false }, shutdown { false };
        ApiResponse response;
        std::thread worker ([&]
                            { response = api.downloadRequest ("p", "l", "m", "macos", "x64", {}, { &cancel, &shutdown }); });
        // Waits until the renewal reaches the server, so the flags are raised while it is in
        // flight.
        const bool renewing = pumpUntil ([&] { return server.count ("POST", api2 + "/auth/refresh") == 1; });
        cancel = true;
        shutdown = c.shutdown;
        // Joined before the ASSERT below. An ASSERT failure returns from the test, and a
        // still-joinable std::thread would call std::terminate when destroyed.
        worker.join();
        ASSERT_TRUE (renewing);

        EXPECT_TRUE (response.networkError);
        EXPECT_EQ (server.count ("POST", api2 + "/downloads/request"), 0) << "the cancelled request itself stays home";
        EXPECT_EQ (api.getTokens().refreshToken, c.refreshTokenAfter);
        EXPECT_EQ (notified, c.notified);
    }
}

TEST_F (ApiClientTest, ARenewalAnsweredAfterASignOutAndANewSignInChangesNothing)
{
    struct Case
    {
        const char* name;
        std::function<void (ApiClient&)> signOut;
    };
    // Two ways of ending the first customer's session while that customer's renewal is still
    // waiting for its answer.
    const Case cases[] = {
        { "tokens cleared", [] (ApiClient& client) { client.clearTokens(); } },
        { "logged out", [] (ApiClient& client) { client.logout(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setAccount (email, password);
        signIn();
        server.clearRequests();
        // The vendor rotates the first customer's token at once and answers late.
        constexpr int answerDelayMs = 3000;
        // The fake's normal renewal answer, held back by 3000 ms before it is sent.
        server.script ("POST", api2 + "/auth/refresh", FakeResponse::protocol().withDelay (answerDelayMs));
        std::vector<TokenSet> notified;
        std::mutex notifiedLock;
        api.onTokensRefreshed = [&] (const TokenSet& tokens)
        {
            const std::lock_guard<std::mutex> guard (notifiedLock);
            notified.push_back (tokens);
        };

        bool renewed = true;
        // Starts false, so a thread that has not run would not pass the check. The call blocks for
        // the delayed answer.
        std::thread renewing ([&] { renewed = api.tryRefresh(); });
        // Sign-out happens only once the renewal has reached the server.
        const bool sent = pumpUntil ([&] { return server.count ("POST", api2 + "/auth/refresh") == 1; });

        c.signOut (api);
        server.setAccount ("second@example.com", "another secret 2");
        // The second sign-in has to complete while the first customer's renewal answer is still
        // pending.
        const auto second = api.login ("second@example.com", "another secret 2", true);
        const auto secondTokens = api.getTokens();
        renewing.join();
        ASSERT_TRUE (sent);
        ASSERT_TRUE (second.succeeded());
        // Checks that the renewal was answered, and the next check that the second sign-in arrived
        // before that answer was due. Otherwise the row proves nothing.
        ASSERT_EQ (server.requestsTo ("POST", api2 + "/auth/refresh")[0].status, 200)
            << "the answer must come back while the second customer is signed in";
        ASSERT_LT (server.requestsTo ("POST", api2 + "/auth/login")[0].receivedAtMs,
                   server.requestsTo ("POST", api2 + "/auth/refresh")[0].receivedAtMs + answerDelayMs)
            << "the second sign-in came after the renewal's answer: nothing was tested";

        // A renewal answered after its session ended reports failure. It stores nothing, so the
        // second customer's tokens below are unchanged.
        EXPECT_FALSE (renewed);
        const auto held = api.getTokens();
        EXPECT_EQ (held.accessToken, secondTokens.accessToken);
        EXPECT_EQ (held.refreshToken, secondTokens.refreshToken);
        EXPECT_EQ (held.expiresAtMs, secondTokens.expiresAtMs);
        EXPECT_TRUE (notified.empty()) << "the first customer's renewed token went to the listener";
        // The listener captures this row's locals, which die when the row ends. It is cleared so
        // that no later call runs a dangling lambda, and the tokens are cleared so the next row
        // signs in from an empty state.
        api.onTokensRefreshed = nullptr;
        api.clearTokens();
    }
}

TEST_F (ApiClientTest, RequestsThatFindTheSameTokenSpentRenewItOnce)
{
    constexpr int threads = 4;
    struct Case
    {
        const char* name;
        // Under 30 s falls within the early-renewal window.
        int lifetimeSeconds; // of the signed-in token; under 30 renews it before any request
        bool answered401;
    };
    const Case cases[] = {
        { "401 for the same token", 900, true },
        { "the same token about to run out", 10, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The sign-in's lifetime decides which path the row takes. Resetting to 900 afterwards
        // means the renewed token is not itself close to expiry.
        server.setTokenLifetime (c.lifetimeSeconds);
        signIn();
        const auto signedIn = api.getTokens();
        server.setTokenLifetime (900);

        std::mutex notifiedLock;
        std::vector<TokenSet> notified;
        api.onTokensRefreshed = [&] (const TokenSet& tokens)
        {
            const std::lock_guard<std::mutex> guard (notifiedLock);
            notified.push_back (tokens);
        };

        // Every thread is on its way with the spent token before the renewal's answer is back.
        if (c.answered401)
        {
            server.expireAccessTokens();
            // Four 401s, each held 600 ms, so all four threads send with the spent token before
            // any renewal can finish.
            server.script ("GET", api2 + "/account/products", FakeResponse::error (401, "token_expired", "expired").withDelay (600),
                           threads);
        }
        else
        {
            // Holds the single renewal for 600 ms so the other threads arrive while it is in
            // flight.
            server.script ("POST", api2 + "/auth/refresh", FakeResponse::protocol().withDelay (600));
        }
        server.clearRequests();

        // Four listings started together with the same token.
        const auto statuses = listAtOnce (threads);

        for (int i = 0; i < threads; ++i)
            EXPECT_EQ (statuses[static_cast<size_t> (i)], 200) << "thread " << i;

        const auto renewals = server.requestsTo ("POST", api2 + "/auth/refresh");
        // Exactly one renewal for all four threads, sent with the signed-in refresh token.
        ASSERT_EQ (renewals.size(), 1u);
        EXPECT_EQ (renewals[0].json()["refresh_token"].toString(), signedIn.refreshToken);
        EXPECT_EQ (renewals[0].status, 200);

        const auto renewed = api.getTokens();
        // The client holds the refresh token from the renewal's response body.
        EXPECT_EQ (renewed.refreshToken, juce::JSON::parse (renewals[0].responseBody)["refresh_token"].toString());
        ASSERT_EQ (notified.size(), 1u);
        EXPECT_EQ (notified[0].accessToken, renewed.accessToken);
        EXPECT_EQ (notified[0].refreshToken, renewed.refreshToken);

        // Counts the listings that got a 200. Each of them must carry the renewed access token,
        // and together they must number four, one per thread.
        int answered = 0;
        for (const auto& listing : server.requestsTo ("GET", api2 + "/account/products"))
            if (listing.status == 200)
            {
                ++answered;
                EXPECT_EQ (listing.header ("Authorization"), "Bearer " + renewed.accessToken);
            }
        EXPECT_EQ (answered, threads);
    }
}

TEST_F (ApiClientTest, RequestsThatFindTheSameTokenSpentShareARefusalButNotAPassingFailure)
{
    constexpr int threads = 16;
    struct Case
    {
        const char* name;
        bool answered401; // else the token is about to run out and renewed before the request
        bool refused;     // the server turns the refresh token down; else it answers 503 once
    };
    const Case cases[] = {
        { "401 for the same token, renewal refused", true, true },
        { "the same token about to run out, renewal refused", false, true },
        { "401 for the same token, renewal answered 503", true, false },
        { "the same token about to run out, renewal answered 503", false, false },
    };

    // Counts occurrences by searching again from one past each match. The checks below expect
    // exactly one failure line for the whole burst.
    const auto countOf = [] (const juce::String& text, const juce::String& part)
    {
        int found = 0;
        for (int at = text.indexOf (part); at >= 0; at = text.indexOf (at + 1, part))
            ++found;
        return found;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // 900 s leaves the token usable until the 401 path is forced by expiring it. 10 s makes
        // every request renew before it is sent.
        server.setTokenLifetime (c.answered401 ? 900 : 10);
        signIn();
        const auto signedIn = api.getTokens();
        server.setTokenLifetime (900);

        // When refused, a second client sharing the settings and log renews first with the same
        // refresh token. The fake's normal answer to that token is then the refresh_reused
        // refusal, delayed 600 ms so all sixteen threads queue behind it.
        if (c.refused)
        {
            // Renewed elsewhere with the same refresh token, so the vendor answers "refresh_reused".
            ApiClient elsewhere { settings, log };
            ApiClientTestAccess::setTokens (elsewhere, signedIn);
            ASSERT_TRUE (elsewhere.tryRefresh());
            server.script ("POST", api2 + "/auth/refresh", FakeResponse::protocol().withDelay (600));
        }
        else
        {
            // The 503 is scripted once. A second renewal with the same refresh token then gets the
            // fake's normal success.
            server.script ("POST", api2 + "/auth/refresh", FakeResponse::error (503, "unavailable", "Busy.").withDelay (600));
        }
        if (c.answered401)
            server.expireAccessTokens();

        std::atomic<int> notified { 0 };
        api.onTokensRefreshed = [&notified] (const TokenSet&) { ++notified; };
        server.clearRequests();
        const auto logBefore = logText().length();

        const auto statuses = listAtOnce (threads);

        const auto renewals = server.requestsTo ("POST", api2 + "/auth/refresh");
        const auto logged = logText().substring (logBefore);
        EXPECT_EQ (countOf (logged, "token refresh failed"), 1) << logged;

        // A refusal is shared: one renewal, one logged failure, and the tokens stay as signed in.
        // Requests after a 401 keep their 401. Requests whose token was only about to run out
        // still go out with it and get 200.
        if (c.refused)
        {
            // The message streamed on failure states the shared-refusal rule being checked.
            ASSERT_EQ (renewals.size(), 1u) << "the waiting requests share the refusal";
            EXPECT_EQ (renewals[0].json()["refresh_token"].toString(), signedIn.refreshToken);
            EXPECT_EQ (renewals[0].status, 401);
            EXPECT_TRUE (logged.contains ("WARN  [auth] token refresh failed: refresh_reused\n")) << logged;
            // A 401 stands for every request; a token about to run out still serves them all.
            for (int i = 0; i < threads; ++i)
                EXPECT_EQ (statuses[static_cast<size_t> (i)], c.answered401 ? 401 : 200) << "thread " << i;

            const auto after = api.getTokens();
            EXPECT_EQ (after.accessToken, signedIn.accessToken);
            EXPECT_EQ (after.refreshToken, signedIn.refreshToken);
            EXPECT_EQ (after.expiresAtMs, signedIn.expiresAtMs);

            // Nor does a later request or renewal send the refused token again.
            EXPECT_EQ (api.accountProducts ("machine-1").status, c.answered401 ? 401 : 200);
            // The client remembers the refusal. A later request does not renew, tryRefresh returns
            // false without sending, the server still saw one renewal, and the failure line is not
            // logged again.
            EXPECT_FALSE (api.tryRefresh());
            EXPECT_EQ (server.count ("POST", api2 + "/auth/refresh"), 1);
            EXPECT_EQ (countOf (logText().substring (logBefore), "token refresh failed"), 1);
            EXPECT_EQ (notified, 0);
        }
        else
        {
            // The token may still be good after a passing failure: the next request in line tries
            // again, and the session goes on.
            ASSERT_EQ (renewals.size(), 2u);
            EXPECT_EQ (renewals[0].status, 503);
            EXPECT_EQ (renewals[1].status, 200);
            for (const auto& renewal : renewals)
                EXPECT_EQ (renewal.json()["refresh_token"].toString(), signedIn.refreshToken);
            EXPECT_EQ (api.getTokens().refreshToken, juce::JSON::parse (renewals[1].responseBody)["refresh_token"].toString());
            EXPECT_EQ (notified, 1);

            // Only the request whose renewal met the 503 keeps its 401.
            const auto answeredWith = [&statuses] (int status)
            { return static_cast<int> (std::count (statuses.begin(), statuses.end(), status)); };
            // Only the request whose renewal met the 503 keeps its 401. The next request in line
            // renews again and succeeds, and every other request gets 200.
            EXPECT_EQ (answeredWith (401), c.answered401 ? 1 : 0);
            EXPECT_EQ (answeredWith (200) + answeredWith (401), threads);
        }
    }
}

TEST_F (ApiClientTest, ConcurrentRenewalsRunOneAfterAnotherEachSendingThePreviousRefreshToken)
{
    constexpr int threads = 4;
    signIn();
    const auto signedIn = api.getTokens();

    std::mutex notifiedLock;
    std::vector<TokenSet> notified;
    api.onTokensRefreshed = [&] (const TokenSet& tokens)
    {
        const std::lock_guard<std::mutex> guard (notifiedLock);
        notified.push_back (tokens);
    };

    // Asked for outright, every renewal goes ahead, held long enough for the others to queue.
    server.script ("POST", api2 + "/auth/refresh", FakeResponse::protocol().withDelay (300), threads);
    // The script line above holds each of four normal renewals for 300 ms, so every tryRefresh
    // call finds another one in flight and queues behind it.
    server.clearRequests();

    std::vector<char> renewed (threads, false); // a vector<bool> packs the threads' answers into shared words
    std::vector<std::thread> workers;
    // Explicit renewals are not merged. Each runs in turn after the one before it.
    for (int i = 0; i < threads; ++i)
        workers.emplace_back ([&, i] { renewed[static_cast<size_t> (i)] = api.tryRefresh(); });
    for (auto& worker : workers)
        worker.join();

    for (int i = 0; i < threads; ++i)
        EXPECT_TRUE (renewed[static_cast<size_t> (i)]) << "thread " << i;

    const auto renewals = server.requestsTo ("POST", api2 + "/auth/refresh");
    ASSERT_EQ (renewals.size(), static_cast<size_t> (threads));
    // Walks the chain: renewal 0 must send the signed-in refresh token, and renewal i+1 must send
    // the one returned by renewal i. The last token returned is the one held at the end.
    auto expectedRefreshToken = signedIn.refreshToken;
    for (size_t i = 0; i < renewals.size(); ++i)
    {
        EXPECT_EQ (renewals[i].json()["refresh_token"].toString(), expectedRefreshToken) << "renewal " << i;
        EXPECT_EQ (renewals[i].status, 200) << "renewal " << i;
        expectedRefreshToken = juce::JSON::parse (renewals[i].responseBody)["refresh_token"].toString();
    }
    EXPECT_EQ (api.getTokens().refreshToken, expectedRefreshToken);

    // One notification per renewal, in the same order as on the wire.
    ASSERT_EQ (notified.size(), renewals.size());
    for (size_t i = 0; i < notified.size(); ++i)
        EXPECT_EQ (notified[i].refreshToken, juce::JSON::parse (renewals[i].responseBody)["refresh_token"].toString());
}

//==============================================================================
// What goes on the wire

TEST_F (ApiClientTest, HeadersComeInTheirOrderAndAuthorizationOnlyWhenAskedAndHeld)
{
    // Captures the raw request bytes, so header order and exact bodies can be checked.
    RawHttpCapture raw;
    const ScopedEnv base ("VESK_API_BASE", raw.baseUrl());
    // The expiry is 0 (unknown), so a held access token is sent without a renewal in front of it.
    ApiClientTestAccess::setTokens (api, { "held-access", "held-refresh", 0 });

    const juce::String accept = "Accept: application/json";
    const juce::String client = "X-Vesk-Client: VeskLicenseManager/1.0.7 (macos; x64)";
    const juce::String clientId = "X-Vesk-Client-Id: " + settings.getClientId();
    const juce::String bearer = "Authorization: Bearer held-access";
    const juce::String contentType = "Content-Type: application/json";

    // Our own lines, in the order they were sent (the transfer library adds Host and others).
    const auto ourLines = [&]
    {
        // Keeps only the header lines this client writes, in the order they appear in the request.
        // The name list only selects lines and does not affect their order.
        juce::StringArray ours;
        for (const auto& line : RawHttpCapture::headerLines (raw.lastRequest()))
            for (const auto* name : { "Accept:", "X-Vesk-Client:", "X-Vesk-Client-Id:", "Authorization:", "Content-Type:" })
                if (line.startsWithIgnoreCase (name))
                    ours.add (line);
        return ours;
    };
    // The request line is everything up to the first CRLF.
    const auto requestLine = [&] { return raw.lastRequest().upToFirstOccurrenceOf ("\r\n", false, false); };

    struct Case
    {
        const char* what;
        std::function<ApiResponse()> send;
        const char* requestLine;
        juce::StringArray lines;
        const char* body;
    };
    // From the rows: the bearer header appears only for authorised requests, even when a token is
    // held. Content-Type appears only with a body, after the bearer. A GET drops its body, while a
    // DELETE keeps its own.
    const Case cases[] = {
        { "authorised GET", [&] { return api.get ("/account/products?machine_id=m", true); },
          "GET /api/v2/account/products?machine_id=m HTTP/1.1", { accept, client, clientId, bearer }, "" },
        { "unauthorised POST with a body, token held", [&] { return api.licenseManagerDownload ("macos", "x64"); },
          "POST /api/v2/license-manager/download HTTP/1.1", { accept, client, clientId, contentType },
          R"({"platform": "macos", "arch": "x64"})" },
        { "authorised POST without a body", [&] { return api.doRequest ("POST", "/auth/logout", {}, true, 20000); },
          "POST /api/v2/auth/logout HTTP/1.1", { accept, client, clientId, bearer }, "" },
        { "GET never carries a body", [&] { return api.doRequest ("GET", "/x", ApiClient::object ({ { "a", 1 } }), false, 20000); },
          "GET /api/v2/x HTTP/1.1", { accept, client, clientId }, "" },
        { "DELETE with a body", [&] { return api.doRequest ("DELETE", "/y", ApiClient::object ({ { "a", 1 } }), true, 20000); },
          "DELETE /api/v2/y HTTP/1.1", { accept, client, clientId, bearer, contentType }, R"({"a": 1})" },
    };

    for (const auto& c : cases)
    {
        const auto response = c.send();
        EXPECT_EQ (response.status, 200) << c.what;
        EXPECT_EQ (requestLine(), c.requestLine) << c.what;
        EXPECT_EQ (ourLines(), c.lines) << c.what;
        EXPECT_EQ (RawHttpCapture::bodyOf (raw.lastRequest()), c.body) << c.what;
    }

    // Authorised, but no access token held: no Authorization line at all.
    ApiClientTestAccess::setTokens (api, {});
    // No tokens are held now, so the authorised request carries no Authorization header. With no
    // refresh token there is nothing to renew either.
    api.get ("/account/products?machine_id=m", true);
    EXPECT_EQ (ourLines(), juce::StringArray (accept, client, clientId));
}

TEST_F (ApiClientTest, BodiesListTheirKeysInTheDocumentedOrder)
{
    RawHttpCapture raw;
    const ScopedEnv base ("VESK_API_BASE", raw.baseUrl());
    const auto lastBody = [&] { return RawHttpCapture::bodyOf (raw.lastRequest()); };

    // The email is trimmed and lower-cased. The password is sent exactly as given, spaces
    // included.
    api.login ("  Customer@Example.COM ", "  pass word ", true);
    EXPECT_EQ (keysInOrder (lastBody()),
               juce::StringArray ({ "email", "password", "remember_me", "client", "id", "app", "version", "platform", "arch" }));
    const auto login = juce::JSON::parse (lastBody());
    EXPECT_EQ (login["email"].toString(), "customer@example.com");
    EXPECT_EQ (login["password"].toString(), "  pass word ");
    // Checked as raw text, to see the boolean written as a JSON literal.
    EXPECT_TRUE (lastBody().contains (R"("remember_me": true)")) << lastBody();
    EXPECT_EQ (login["client"]["id"].toString(), settings.getClientId());
    EXPECT_EQ (login["client"]["app"].toString(), "VeskLicenseManager");
    EXPECT_EQ (login["client"]["version"].toString(), "1.0.7");
    EXPECT_EQ (login["client"]["platform"].toString(), "macos");
    EXPECT_EQ (login["client"]["arch"].toString(), "x64");

    api.login ("a@b.c", "pw", false);
    EXPECT_TRUE (lastBody().contains (R"("remember_me": false)")) << lastBody();

    api.passwordReset ("  Someone@Example.COM ");
    EXPECT_EQ (lastBody(), R"({"email": "someone@example.com"})");

    // An empty version leaves the key out entirely.
    api.downloadRequest ("prod-1", "lic-1", "machine-1", "macos", "x64", {});
    EXPECT_EQ (lastBody(),
               R"({"product_id": "prod-1", "license_id": "lic-1", "machine_id": "machine-1", "platform": "macos", "arch": "x64"})");

    // A version, when given, is appended as the last key.
    api.downloadRequest ("prod-1", "lic-1", "machine-1", "macos", "x64", "2.0.1");
    EXPECT_EQ (keysInOrder (lastBody()),
               juce::StringArray ({ "product_id", "license_id", "machine_id", "platform", "arch", "version" }));

    api.licenseManagerDownload ("macos", "x64");
    EXPECT_EQ (lastBody(), R"({"platform": "macos", "arch": "x64"})");

    // Sign-out sends the held refresh token in its body.
    ApiClientTestAccess::setTokens (api, { "a", "the-refresh-token", 0 });
    api.logout();
    EXPECT_EQ (lastBody(), R"({"refresh_token": "the-refresh-token"})");
}

TEST_F (ApiClientTest, PathsAndQueriesOfTheGetEndpoints)
{
    signIn();
    // An id with a space, a slash and parentheses shows how the path segment is encoded.
    const auto manifest = ApiClient::object ({ { "product_id", "Synth One/2 (x64)" }, { "name", "Synth One" } });
    server.setManifest ("Synth One/2 (x64)", manifest);
    server.clearRequests();

    const auto product = api.product ("Synth One/2 (x64)");
    EXPECT_EQ (product.status, 200);
    EXPECT_EQ (Manifest::fromJson (product.json).name, "Synth One");

    api.accountProducts ("abc123");
    api.licenseManagerLatest ("macos", "x64");

    const auto exchanges = server.requests();
    ASSERT_EQ (exchanges.size(), 3u);
    // Space and slash are percent-encoded. The parentheses are left as they are.
    EXPECT_EQ (exchanges[0].path, "/api/v2/products/Synth%20One%2F2%20(x64)");
    EXPECT_EQ (exchanges[1].path, "/api/v2/account/products?machine_id=abc123");
    EXPECT_EQ (exchanges[2].path, "/api/v2/license-manager/latest?platform=macos&arch=x64");
    // The release lookup goes out without a bearer, while the account listing carries one.
    EXPECT_FALSE (exchanges[2].hasHeader ("Authorization"));
    EXPECT_TRUE (exchanges[1].hasHeader ("Authorization"));
}

//==============================================================================
// Responses and their error records

TEST_F (ApiClientTest, ErrorRecordsFromResponses)
{
    struct Case
    {
        const char* what;
        int status;
        const char* body;
        bool networkError;
        const char* code;
        const char* message;
    };
    // From the rows: an error object wins wherever it appears, even on a 2xx, and supplies code
    // and message. Without one, a 422 is given the code validation_error, and any text detail
    // becomes the message. A detail list or object gives no message. Any non-object body gives
    // empty fields. A network failure overrides the body.
    const Case cases[] = {
        { "error object, whatever the status", 404, R"({"error": {"code": "gone", "message": "It left."}})", false, "gone", "It left." },
        { "error object on a 2xx", 200, R"({"error": {"code": "odd", "message": "Odd."}})", false, "odd", "Odd." },
        { "error object without members", 400, R"({"error": {}})", false, "", "" },
        { "error object beats detail", 422, R"({"error": {"code": "c"}, "detail": "d"})", false, "c", "" },
        { "422 detail list", 422, R"({"detail": [{"loc": "email", "msg": "field required"}]})", false, "validation_error", "" },
        { "422 detail text", 422, R"({"detail": "Email is invalid."})", false, "validation_error", "Email is invalid." },
        { "400 detail text", 400, R"({"detail": "Email is required."})", false, "", "Email is required." },
        { "400 detail object", 400, R"({"detail": {"x": 1}})", false, "", "" },
        { "error that is no object", 400, R"({"error": "plain", "detail": "fallback"})", false, "", "fallback" },
        { "not JSON", 500, "<html>Internal Server Error</html>", false, "", "" },
        { "JSON list", 500, "[1, 2]", false, "", "" },
        { "network", 0, "", true, "network", "network failure" },
        { "network beats a body", 0, R"({"error": {"code": "x"}})", true, "network", "network failure" },
    };

    for (const auto& c : cases)
    {
        ApiResponse response;
        response.status = c.status;
        response.body = c.body;
        // The JSON is parsed here from the body, as it would be for a real response.
        response.json = juce::JSON::parse (response.body);
        // The request id, status and network flag are copied into every error record.
        response.requestId = "ref-7";
        response.networkError = c.networkError;

        const auto error = response.error();
        EXPECT_EQ (error.status, c.status) << c.what;
        EXPECT_EQ (error.code, c.code) << c.what;
        EXPECT_EQ (error.message, c.message) << c.what;
        EXPECT_EQ (error.requestId, "ref-7") << c.what;
        EXPECT_EQ (error.networkError, c.networkError) << c.what;
    }

    // The details member of an error object passes through as a var, nested values included.
    ApiResponse withDetails;
    withDetails.status = 409;
    withDetails.json = juce::JSON::parse (R"({"error": {"code": "conflict", "details": {"field": "email", "n": [1, 2]}}})");
    const auto details = withDetails.error().details;
    EXPECT_EQ (details["field"].toString(), "email");
    EXPECT_EQ (details["n"].size(), 2);

    // With no details member, the record's details are void.
    ApiResponse withoutDetails;
    withoutDetails.json = juce::JSON::parse (R"({"error": {"code": "conflict"}})");
    EXPECT_TRUE (withoutDetails.error().details.isVoid());
}

TEST_F (ApiClientTest, ARequestIdInLowerCaseIsReadAndLogged)
{
    // The header name is in lower case. The lookup still finds it, as the expectation on the
    // request id shows.
    server.script ("POST", api2 + "/auth/password-reset",
                   FakeResponse::json (422, ApiClient::object ({ { "detail", juce::Array<juce::var> { "bad" } } }))
                       .withHeader ("x-request-id", "abc-42"));

    const auto response = api.passwordReset ("someone@example.com");

    EXPECT_EQ (response.status, 422);
    EXPECT_EQ (response.requestId, "abc-42");
    EXPECT_EQ (response.error().code, "validation_error");
    // A request id, when present, is appended to the log line after "req".
    EXPECT_TRUE (logText().contains ("INFO  [api] POST /auth/password-reset -> 422 req abc-42\n")) << logText();
}

// A server's body and headers are bytes that need not be UTF-8. They are read as text with
// U+FFFD where they are broken, never kept as bytes that JUCE would later count short and copy
// past a block, nor read as Latin-1.
TEST_F (ApiClientTest, ABodyOrHeaderThatIsNoUtf8IsReadWithReplacementCharacters)
{
    // U+FFFD, the replacement character that broken bytes should become.
    const juce::String r = juce::String::charToString (0xfffd);
    const std::string tail (200, 'B');
    const juce::String b (tail);
    // Each row pairs the raw bytes a server sends with the text the client should read from them.
    const struct
    {
        const char* label;
        std::string bytes;
        juce::String text;
    } cases[] = {
        { "a lead byte before a letter", "x\xc0" + tail, "x" + r + b },
        { "an overlong NUL", "x\xc0\x80" + tail, "x" + r + r + b },
        { "a sequence cut at the end", "x" + tail + "\xe2\x82", "x" + b + r },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Strings that keep the bytes as they are, so that the fake server sends them so.
        const auto raw = juce::String::fromUTF8 (c.bytes.data(), (int) c.bytes.size());
        // The raw bytes are placed inside a JSON error message, so the broken text must come
        // through in the body, the parsed message, and the request-id header alike.
        const auto body = "{\"error\": {\"code\": \"conflict\", \"message\": \"" + c.bytes + "\"}}";
        // The header value is built from the same bytes, so both the header and the body are
        // checked against the row's expected text.
        auto reply = FakeResponse::text (409, {}).withHeader ("X-Request-Id", raw);
        reply.contentType = "application/json";
        // Appended as raw bytes after the empty text body, so that nothing converts them before
        // they are sent.
        reply.bytes.append (body.data(), body.size());
        server.script ("GET", api2 + "/license-manager/latest", reply);

        const auto response = api.licenseManagerLatest ("macos", "x64");

        EXPECT_EQ (response.status, 409);
        EXPECT_EQ (response.body, "{\"error\": {\"code\": \"conflict\", \"message\": \"" + c.text + "\"}}");
        EXPECT_EQ (response.error().message, c.text);
        EXPECT_EQ (response.requestId, c.text);
    }
}

TEST_F (ApiClientTest, AResponseWithoutRequestIdLogsMethodPathAndStatusOnly)
{
    // A plain-text body with no request-id header.
    server.script ("GET", api2 + "/license-manager/latest", FakeResponse::text (404, "not here"));

    const auto response = api.licenseManagerLatest ("macos", "x64");

    EXPECT_EQ (response.status, 404);
    EXPECT_EQ (response.body, "not here");
    // A body that is not JSON leaves the json member void, while the text is kept in body.
    EXPECT_TRUE (response.json.isVoid());
    EXPECT_TRUE (response.requestId.isEmpty());
    // Without a request id the log line ends at the status.
    EXPECT_TRUE (logText().contains ("INFO  [api] GET /license-manager/latest?platform=macos&arch=x64 -> 404\n")) << logText();
}

//==============================================================================
// Sign-in and sign-out

TEST_F (ApiClientTest, SignInStoresTheIssuedTokensWithTheirExpiry)
{
    int notified = 0;
    api.onTokensRefreshed = [&] (const TokenSet&) { ++notified; };
    // The issued tokens will report a 600 s lifetime.
    server.setTokenLifetime (600);

    const auto start = juce::Time::currentTimeMillis();
    // Given in mixed case with a leading space, the email still comes back lower-cased from the
    // server.
    const auto response = api.login ("  CUSTOMER@example.com", password, false);
    const auto end = juce::Time::currentTimeMillis();

    ASSERT_EQ (response.status, 200);
    EXPECT_EQ (User::fromJson (jobj (response.json, "user")).email, email);
    const auto tokens = api.getTokens();
    EXPECT_EQ (tokens.accessToken, response.json["access_token"].toString());
    EXPECT_EQ (tokens.refreshToken, response.json["refresh_token"].toString());
    // Expiry is the sign-in time plus 600000 ms, bounded by the clock readings taken before and
    // after the call.
    EXPECT_GE (tokens.expiresAtMs, start + 600000);
    EXPECT_LE (tokens.expiresAtMs, end + 600000);
    EXPECT_EQ (notified, 0); // persisting a sign-in is the caller's business
}

TEST_F (ApiClientTest, AFailedSignInLeavesTheTokensAfterOneExchange)
{
    signIn();
    const auto before = api.getTokens();
    server.clearRequests();

    // A 401 from the sign-in itself is not renewed, even though a refresh token is held, so there
    // is one exchange and the tokens stay as they were.
    const auto response = api.login (email, "wrong password", false);

    EXPECT_EQ (response.status, 401);
    EXPECT_EQ (response.error().code, "invalid_credentials");
    EXPECT_EQ (server.requests().size(), 1u);
    const auto after = api.getTokens();
    EXPECT_EQ (after.accessToken, before.accessToken);
    EXPECT_EQ (after.refreshToken, before.refreshToken);
}

TEST_F (ApiClientTest, ASignInAnswerWithoutLifetimeOrRefreshToken)
{
    // A success that carries only an access token.
    server.script ("POST", api2 + "/auth/login", FakeResponse::json (200, ApiClient::object ({ { "access_token", "only-access" } })));

    const auto start = juce::Time::currentTimeMillis();
    api.login (email, password, true);
    const auto end = juce::Time::currentTimeMillis();

    const auto tokens = api.getTokens();
    EXPECT_EQ (tokens.accessToken, "only-access");
    EXPECT_TRUE (tokens.refreshToken.isEmpty());
    // The default 900 s lifetime applies here too, as it does for a renewal.
    EXPECT_GE (tokens.expiresAtMs, start + 900000);
    EXPECT_LE (tokens.expiresAtMs, end + 900000);
}

TEST_F (ApiClientTest, SignOutEndsTheSessionWhateverTheAnswer)
{
    struct Case
    {
        const char* name;
        std::optional<FakeResponse> answer;
        int status;
    };
    // The normal answer, a 500, and a dropped connection. Each row expects the session to end and
    // exactly one exchange on the server.
    const Case cases[] = {
        { "protocol", std::nullopt, 200 },
        { "500", FakeResponse::error (500, "", ""), 500 },
        { "dropped", FakeResponse::dropped(), 0 },
    };
    for (const auto& [name, answer, status] : cases)
    {
        signIn();
        const auto held = api.getTokens();
        // With no scripted answer the fake gives its normal sign-out answer.
        if (answer)
            server.script ("POST", api2 + "/auth/logout", *answer);
        server.clearRequests();

        // On the sign-in's kept connection: a dropped sign-out stays dropped.
        const auto response = api.logout();

        // A dropped sign-out is reported as status 0. It is a POST, so it is not sent again.
        EXPECT_EQ (response.status, status) << name;
        const auto exchanges = server.requests();
        ASSERT_EQ (exchanges.size(), 1u) << name;
        // Sign-out carries both the bearer header and the refresh token, taken from the session
        // before it is cleared.
        EXPECT_EQ (exchanges[0].header ("Authorization"), "Bearer " + held.accessToken) << name;
        EXPECT_EQ (exchanges[0].json()["refresh_token"].toString(), held.refreshToken) << name;

        // The tokens are cleared whatever the server answered.
        const auto after = api.getTokens();
        EXPECT_TRUE (after.accessToken.isEmpty()) << name;
        EXPECT_TRUE (after.refreshToken.isEmpty()) << name;
        EXPECT_EQ (after.expiresAtMs, 0) << name;
    }
}

TEST_F (ApiClientTest, SignOutWithoutSessionStillAsksTheServer)
{
    // Called with no session at all.
    api.logout();

    const auto exchanges = server.requests();
    ASSERT_EQ (exchanges.size(), 1u);
    EXPECT_FALSE (exchanges[0].hasHeader ("Authorization"));
    // The key is present with an empty string value, rather than left out.
    EXPECT_TRUE (exchanges[0].json().hasProperty ("refresh_token"));
    EXPECT_EQ (exchanges[0].json()["refresh_token"].toString(), "");
}

TEST_F (ApiClientTest, ClearTokensForgetsTheSessionWithoutARequest)
{
    signIn();
    server.clearRequests();

    // Local only: nothing reaches the server.
    api.clearTokens();

    EXPECT_TRUE (api.getTokens().accessToken.isEmpty());
    EXPECT_TRUE (api.getTokens().refreshToken.isEmpty());
    EXPECT_EQ (api.getTokens().expiresAtMs, 0);
    EXPECT_TRUE (server.requests().empty());
}

TEST_F (ApiClientTest, TheLogKeepsNoTokenPasswordOrHeader)
{
    const juce::String secretPassword = "Hunter2-secret-pass";
    // The fake accepts this password, so it is certain to be part of a real sign-in body.
    server.setAccount (email, secretPassword);

    ASSERT_EQ (api.login (email, secretPassword, true).status, 200);
    server.expireAccessTokens();
    // Expiring the tokens forces a 401, a renewal and a repeat, so renewal tokens are issued and
    // pass through the client.
    ASSERT_EQ (api.accountProducts ("machine-1").status, 200); // renews after a 401
    ASSERT_EQ (api.logout().status, 200);
    ASSERT_EQ (server.count ("POST", api2 + "/auth/refresh"), 1);

    const auto text = logText();
    EXPECT_TRUE (text.contains ("[api] POST /auth/login -> 200")) << text;
    EXPECT_TRUE (text.contains ("[api] GET /account/products?machine_id=machine-1 -> 401")) << text;
    EXPECT_TRUE (text.contains ("[api] POST /auth/refresh -> 200")) << text;
    EXPECT_TRUE (text.contains ("[api] POST /auth/logout -> 200")) << text;

    const auto tokens = server.issuedTokens();
    // Two sign-in tokens and two renewal tokens. Every one of them must be absent from the log
    // text.
    ASSERT_EQ (tokens.size(), 4); // sign-in and renewal, an access and a refresh token each
    for (const auto& token : tokens)
        EXPECT_FALSE (text.contains (token)) << token;
    EXPECT_FALSE (text.contains (secretPassword));
    // Checked without regard to case, so no authorization header value appears in any spelling.
    EXPECT_FALSE (text.containsIgnoreCase ("bearer"));
    // The client id and the client header string appear only in headers, so finding them in the
    // log would mean headers were logged.
    EXPECT_FALSE (text.contains (settings.getClientId())); // headers stay out of the log
    EXPECT_FALSE (text.contains ("VeskLicenseManager/1.0.7 ("));
}
