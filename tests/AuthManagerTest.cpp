/*
 * Drives AuthManager against a scripted fake vendor server and checks what sign-in, sign-out,
 * password reset, session loss and destruction leave in settings.json, the keyring, the ApiClient
 * tokens and the log. Each test gets a fixture with its own temporary home, log directory and
 * server, and VESK_API_BASE points the ApiClient at that server. Operations finish asynchronously,
 * so the await helper pumps the message loop until the completion runs. EventLog records "done"
 * from completions and "change" from broadcasts, so tests can assert both that they happened and
 * their order.
 */
#include "AuthManager.h"
#include "ErrorMapping.h"
#include "SecureStore.h"
#include "support/FakeVendorServer.h"
#include "support/HostileServer.h"
#include "support/KeyringTestSupport.h"
#include "support/TestSupport.h"

#include "BuildConfig.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vsk;
using namespace vsk::test;

namespace
{
const juce::String email = "customer@example.com";
const juce::String password = "correct horse 1";
const juce::String loginPath = "/api/v2/auth/login";
const juce::String neutralResetText = "If an account exists for that email, a password reset link has been sent.";

// Records the order in which completions and change messages arrive.
struct EventLog : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { events.add ("change"); }
    juce::StringArray events;
};

class AuthManagerTest : public KeyringTest
{
protected:
    // If the keyring base skips or fails, auth stays null; the tests do not run and TearDown copes
    // with the null pointer.
    void SetUp() override
    {
        KeyringTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        auth = std::make_unique<AuthManager> (api, settings, log);
        auth->addChangeListener (&events);
    }

    // auth is destroyed before the base tears down and before the members it was built from (api,
    // settings, log) are destroyed in reverse declaration order.
    void TearDown() override
    {
        if (auth != nullptr)
            auth->removeChangeListener (&events);
        auth.reset();
        KeyringTest::TearDown();
    }

    // Starts an operation and runs the message loop until its completion has been called.
    AuthManager::Result await (const std::function<void (AuthManager::Callback)>& start)
    {
        std::optional<AuthManager::Result> result;
        // The completion logs "done" before storing the result, so a "change" logged later shows
        // the broadcast arrived after the completion.
        start ([this, &result] (AuthManager::Result r)
        {
            events.events.add ("done");
            result = r;
        });
        EXPECT_TRUE (pumpUntil ([&] { return result.has_value(); }));
        pumpFor (50); // let a change message queued behind the completion arrive
        // On timeout the EXPECT above has already recorded the failure; a default Result lets the
        // test continue instead of throwing.
        return result.value_or (AuthManager::Result {});
    }

    AuthManager::Result signIn (const juce::String& address, bool remember)
    {
        return await ([&] (auto done) { auth->login (address, password, remember, done); });
    }

    juce::var settingsJson() const
    {
        return juce::JSON::parse (Settings::appDataDirectory().getChildFile ("settings.json").loadFileAsString());
    }

    juce::StringArray storedTokens()
    {
        juce::StringArray tokens;
        for (const auto& item : sessionItems())
            tokens.add (item.secretText());
        return tokens;
    }

    // Builds a complete successful login body and then drops one key; a key that is not in the
    // body, such as "nothing", leaves the full response.
    static FakeResponse signedInWithout (const char* missingKey)
    {
        auto body = juce::JSON::parse (R"({ "access_token": "a-1", "refresh_token": "r-1", "expires_in": 900,
                                            "user": { "id": "u-1", "email": "customer@example.com" } })");
        body.getDynamicObject()->removeProperty (missingKey);
        return FakeResponse::json (200, body);
    }

    TempHome home;
    TempDir logDir;
    FakeVendorServer server;
    ScopedEnv apiBase { "VESK_API_BASE", server.baseUrl() };
    Settings settings;
    Log log { logDir.path(), "vsk.log" };
    ApiClient api { settings, log };
    EventLog events;
    std::unique_ptr<AuthManager> auth;
};
} // namespace

TEST_F (AuthManagerTest, SignInWithoutRememberMeForgetsTheEmailAndTheStoredSessionBeforeTheRequest)
{
    juce::String error;
    // Seeds the keyring with a token from an earlier session, so the test can show that a
    // non-remembered sign-in clears it.
    ASSERT_TRUE (SecureStore::store ("token-of-an-earlier-session", error)) << error;

    std::optional<AuthManager::Result> result;
    // No pumping happens between login() and the checks below, so the settings and keyring changes
    // must already be made synchronously inside login().
    auth->login (email, password, false, [&] (AuthManager::Result r) { result = r; });

    // Already decided before the sign-in job could even report back.
    EXPECT_FALSE (settingsJson()["remember_me"]);
    EXPECT_TRUE (settingsJson()["remember_me"].isBool());
    EXPECT_EQ (settingsJson()["last_email"].toString(), "");
    EXPECT_TRUE (storedTokens().isEmpty());
    EXPECT_FALSE (result.has_value());

    ASSERT_TRUE (pumpUntil ([&] { return result.has_value(); }));
    EXPECT_TRUE (result->ok);
    EXPECT_TRUE (auth->loggedIn);

    // Renewals of a session that is not remembered are not stored either.
    ASSERT_TRUE (api.tryRefresh());
    EXPECT_TRUE (storedTokens().isEmpty());
}

TEST_F (AuthManagerTest, SignInWithRememberMeKeepsTheTypedEmailAndStoresEveryNewRefreshToken)
{
    // Padded, mixed-case input: last_email keeps the trimmed text as typed, while the request body
    // carries the lower-cased address.
    const auto result = signIn ("  Customer@Example.COM \t", true);

    ASSERT_TRUE (result.ok) << result.message;
    EXPECT_EQ (result.message, "");
    EXPECT_EQ (settingsJson()["last_email"].toString(), "Customer@Example.COM");
    EXPECT_TRUE (static_cast<bool> (settingsJson()["remember_me"]));
    EXPECT_EQ (server.requestsTo ("POST", loginPath).at (0).json()["email"].toString(), "customer@example.com");

    EXPECT_TRUE (auth->loggedIn);
    EXPECT_EQ (auth->getUser().email, email);
    EXPECT_EQ (auth->getUser().displayName, "Test Customer");
    // The keyring holds exactly one item: the refresh token the ApiClient currently has.
    EXPECT_EQ (storedTokens(), juce::StringArray (api.getTokens().refreshToken));

    // The change message reaches listeners after the completion has run.
    EXPECT_EQ (events.events, juce::StringArray ({ "done", "change" }));

    // A renewal on a worker thread replaces the stored token with the rotated one.
    const auto before = api.getTokens().refreshToken;
    // The refresh runs off the message thread and is joined before checking, so the keyring update
    // must happen on that worker thread without a message loop.
    std::thread worker ([this] { api.tryRefresh(); });
    worker.join();
    EXPECT_NE (api.getTokens().refreshToken, before);
    EXPECT_EQ (storedTokens(), juce::StringArray (api.getTokens().refreshToken));
    // One item after rotation shows the stored token was replaced, not added alongside the old
    // one.
    EXPECT_EQ (sessionItems().size(), 1u);
}

TEST_F (AuthManagerTest, ARememberedSignInWithoutRefreshTokenErasesTheStoredOne)
{
    juce::String error;
    ASSERT_TRUE (SecureStore::store ("stale", error)) << error;
    // A remembered sign-in whose response has no refresh_token must erase the "stale" item rather
    // than keep it.
    server.script ("POST", loginPath, signedInWithout ("refresh_token"));

    ASSERT_TRUE (signIn (email, true).ok);
    EXPECT_TRUE (storedTokens().isEmpty());
}

TEST_F (AuthManagerTest, FailedSignInsShowTheRightTextAndChangeNothing)
{
    struct Case
    {
        int status;
        const char* code;
        juce::String expected;
    };
    // 400 and both 401 responses map to the bad-credentials text whatever their code; only 403
    // with account_disabled gets the disabled text with the support address. 429 and 503 map by
    // status alone. The raw status and code are still passed through in result.error.
    const Case cases[] = {
        { 400, "validation_error", ErrorMapping::badCredentials },
        { 401, "account_disabled", ErrorMapping::badCredentials },
        { 401, "", ErrorMapping::badCredentials },
        { 403, "account_disabled", "This account has been disabled. Please contact " + juce::String (BuildConfig::supportEmail) + "." },
        { 429, "", "Too many attempts. Please wait a few minutes and try again." },
        { 503, "", "Unable to contact the VESK licensing server." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        // Each case starts with an empty log so the single "done" check applies to that case
        // alone.
        events.events.clear();
        server.script ("POST", loginPath, FakeResponse::error (c.status, c.code, "Refused."));

        const auto result = signIn (email, true);

        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.message, c.expected);
        EXPECT_EQ (result.error.status, c.status);
        EXPECT_EQ (result.error.code, c.code);
        EXPECT_FALSE (auth->loggedIn);
        EXPECT_EQ (auth->getUser().email, "");
        EXPECT_EQ (events.events, juce::StringArray ("done")); // no change message
    }
    // The shared log must contain the account_disabled failures, which come from the 401 and 403
    // cases.
    EXPECT_TRUE (readLines (logDir / "vsk.log").joinIntoString ("\n").contains ("[auth] login failed: account_disabled"));
}

TEST_F (AuthManagerTest, SignInWithoutNetworkSaysTheServerCannotBeReached)
{
    // Overrides the fixture's base URL with a loopback port where the connection is expected to
    // fail, so the result is a network error rather than an HTTP status.
    ScopedEnv nowhere ("VESK_API_BASE", "http://127.0.0.1:1/api/v2");

    const auto result = signIn (email, false);

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.message, "Unable to contact the VESK licensing server.");
    EXPECT_TRUE (result.error.networkError);
    EXPECT_TRUE (readLines (logDir / "vsk.log").joinIntoString ("\n").contains ("[auth] login failed: network"));
}

TEST_F (AuthManagerTest, SignOutAlwaysEndsTheSessionLocallyEvenWithTheServerDown)
{
    ASSERT_TRUE (signIn (email, true).ok);
    ASSERT_EQ (storedTokens().size(), 1);
    events.events.clear();

    // The server becomes unreachable only after a successful sign-in, so logout's request fails,
    // yet the local session, tokens and keyring item must all be cleared and ok reported.
    ScopedEnv nowhere ("VESK_API_BASE", "http://127.0.0.1:1/api/v2");
    const auto result = await ([&] (auto done) { auth->logout (done); });

    EXPECT_TRUE (result.ok);
    EXPECT_EQ (result.message, "");
    EXPECT_FALSE (auth->loggedIn);
    EXPECT_EQ (auth->getUser().email, "");
    EXPECT_TRUE (api.getTokens().refreshToken.isEmpty());
    EXPECT_TRUE (storedTokens().isEmpty());
    EXPECT_EQ (events.events, juce::StringArray ({ "done", "change" }));
}

TEST_F (AuthManagerTest, PasswordResetIsNeutralAboutWhetherTheAccountExists)
{
    const juce::String path = "/api/v2/auth/password-reset";
    struct Case
    {
        std::optional<FakeResponse> answer; // none: the server's own 202
        bool ok;
        juce::String message;
    };
    // A missing account (404) gets the same ok and neutral text as the server's own success, so
    // the answer does not reveal whether the email is registered. Only rate limiting (429) is
    // reported as a failure.
    const Case cases[] = {
        { std::nullopt, true, neutralResetText },
        { FakeResponse::error (404, "not_found", "No such account."), true, neutralResetText },
        { FakeResponse::error (429, "", "Slow down."), false, "Too many attempts. Please wait a few minutes and try again." },
    };

    for (const auto& c : cases)
    {
        if (c.answer)
            server.script ("POST", path, *c.answer);
        events.events.clear();

        const auto result = await ([&] (auto done) { auth->requestPasswordReset (" Someone@Example.com ", done); });

        EXPECT_EQ (result.ok, c.ok);
        EXPECT_EQ (result.message, c.message);
        // error.status stays 0 even in the 429 case, so no server status leaks to the caller.
        EXPECT_EQ (result.error.status, 0);
        EXPECT_EQ (events.events, juce::StringArray ("done"));
    }
    // The first request's body shows the address is trimmed and lower-cased before sending.
    EXPECT_EQ (server.requestsTo ("POST", path).at (0).json()["email"].toString(), "someone@example.com");
}

TEST_F (AuthManagerTest, ALostSessionEndsLocallyWithoutARequestAndKeepsTheStoredToken)
{
    ASSERT_TRUE (signIn (email, true).ok);
    const auto stored = storedTokens();
    server.clearRequests();
    events.events.clear();

    // sessionLost takes no callback, so only a "change" is expected; it sends no request and
    // leaves the keyring item so the session can be restored later.
    auth->sessionLost();
    pumpFor (50);

    EXPECT_FALSE (auth->loggedIn);
    EXPECT_EQ (auth->getUser().id, "");
    EXPECT_TRUE (api.getTokens().accessToken.isEmpty());
    EXPECT_TRUE (server.requests().empty());
    EXPECT_EQ (storedTokens(), stored);
    EXPECT_EQ (events.events, juce::StringArray ("change"));
}

TEST_F (AuthManagerTest, DestroyingTheSessionDropsQueuedWorkAndEveryPendingCompletion)
{
    // The 500 ms delay keeps the first sign-in in flight. The second call is queued behind it, and
    // waiting for exactly one request confirms that order.
    server.script ("POST", loginPath, signedInWithout ("nothing").withDelay (500));
    int completions = 0;
    auth->login (email, password, true, [&] (AuthManager::Result) { ++completions; });
    auth->login (email, password, true, [&] (AuthManager::Result) { ++completions; });
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("POST", loginPath) == 1; }));

    // The listener is removed first so the empty event log reflects only the dropped completions,
    // which are counted separately.
    auth->removeChangeListener (&events);
    auth.reset(); // waits for the running sign-in, drops the queued one

    pumpFor (300);
    EXPECT_EQ (server.count ("POST", loginPath), 1);
    EXPECT_EQ (completions, 0);
    EXPECT_TRUE (events.events.isEmpty());
}

TEST_F (AuthManagerTest, DestroyingTheSessionWhileASignInIsDripFedReturnsWhenItsWaitEnds)
{
    // The drip-feeding server keeps the request from ending, so destruction can only return when
    // AuthManager's shutdown wait expires.
    HostileServer drip (HostileServer::Behaviour::dripFeed);
    const ScopedEnv base ("VESK_API_BASE", drip.url ("/api/v2"));
    int completions = 0;
    auth->login (email, password, false, [&] (AuthManager::Result) { ++completions; });
    ASSERT_TRUE (pumpUntil ([&] { return drip.requests() == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    auth->removeChangeListener (&events);
    auth.reset();
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;

    // Destruction takes about shutdownWaitMs: at least 100 ms less and under 1.5 s more.
    EXPECT_GE (took, AuthManager::shutdownWaitMs - 100.0);
    EXPECT_LT (took, AuthManager::shutdownWaitMs + 1500.0);
    pumpFor (200);
    EXPECT_EQ (completions, 0);
}

TEST_F (AuthManagerTest, DestroyingTheSessionDuringARenewalUnhooksTheListenerSafely)
{
    // A 10-second token lifetime puts the access token inside the early-renewal window, so logout
    // must renew before signing out.
    server.setTokenLifetime (10); // inside the early-renewal window from the start
    ASSERT_TRUE (signIn (email, true).ok);
    // The 600 ms delay keeps the renewal running while auth is reset below.
    server.script ("POST", "/api/v2/auth/refresh",
                   FakeResponse::json (200, ApiClient::object ({ { "access_token", "a-2" }, { "refresh_token", "r-2" }, { "expires_in", 900 } }))
                       .withDelay (600));

    auth->logout (nullptr); // renews first, on the pool thread, then signs out
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("POST", "/api/v2/auth/refresh") == 1; }));

    auth->removeChangeListener (&events);
    auth.reset();

    // After destruction the ApiClient's token-refresh hook must be empty, so a later refresh
    // cannot call into the destroyed AuthManager.
    EXPECT_FALSE (static_cast<bool> (api.onTokensRefreshed));
    // The renewal finished on a live session: it stored r-2, and the sign-out then erased it.
    EXPECT_EQ (server.count ("POST", "/api/v2/auth/logout"), 1);
    EXPECT_TRUE (storedTokens().isEmpty());
}
