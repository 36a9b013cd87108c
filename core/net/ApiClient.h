#pragma once

#include "Log.h"
#include "Settings.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace vsk
{

namespace test
{
    struct ApiClientTestAccess;
}

// A copy of the session's credentials. expiresAtMs uses juce::Time::currentTimeMillis, so it
// can be compared with the clock directly; 0 stands for "the server never said", which must not
// be read as "already expired".
struct TokenSet
{
    juce::String accessToken;
    juce::String refreshToken;
    juce::int64 expiresAtMs = 0;
};

// What a failed response means, in the vendor's terms.
struct ApiError
{
    int status = 0;
    juce::String code;      // the server's error code, "network", or empty
    juce::String message;   // the server's own message, "network failure", or empty
    juce::String requestId;
    juce::var details;      // the error object's "details" as sent; void when absent
    bool networkError = false;
};

// Everything one request brought back, kept raw so each caller can look at what it needs.
// succeeded() is the only test of success anyone should use: a 2xx status and an answer at
// all. error() turns the rest into the vendor's own terms.
struct ApiResponse
{
    int status = 0;           // 0 when no status arrived
    juce::var json;           // the parsed body; void when empty or not JSON
    juce::String requestId;   // the X-Request-Id response header
    bool networkError = false; // nothing came back at all
    juce::String body;        // the raw body text

    bool succeeded() const { return ! networkError && status >= 200 && status <= 299; }
    ApiError error() const;
};

// All traffic with the vendor goes through this one object, so the session lives in one place:
// workers on several threads share it, and only one of them at a time may trade the refresh
// token for new ones (the server accepts each refresh token once). It keeps requests working
// across an expiring token and a flaky network without the callers knowing, and it never
// throws: every failure is a value the caller can show.
//
// Every exchange ends within its time-out whatever the server does, and an answer larger than
// maxAnswerBytes is refused rather than parsed. Each operation takes the caller's stop flag (may
// be null): a raised flag ends the exchange in flight at once, with no retry, pause or renewal
// after it. A renewal already sent is the exception that Stops spells out.
class ApiClient
{
public:
    ApiClient (Settings& settings, Log& log);

    // Called on the renewing thread after every successful renewal, inside the renewal lock.
    // While workers may be renewing, change it only through setTokensRefreshedListener.
    std::function<void (const TokenSet&)> onTokensRefreshed;

    // Replaces the renewal listener under the renewal lock: a renewal in progress finishes
    // (listener call included) first, and no later renewal calls the old listener.
    void setTokensRefreshedListener (std::function<void (const TokenSet&)> listener);

    juce::String getBaseUrl() const;
    TokenSet getTokens() const;
    void clearTokens();

    // How this client introduces itself to the vendor, "VeskLicenseManager/1.0.7 (<platform>;
    // <arch>)"; the package downloads send it as well.
    juce::String clientHeader() const;

    // A JSON object whose keys come out in the order given, so request bodies read exactly
    // as the vendor documents them.
    static juce::var object (const std::vector<std::pair<juce::String, juce::var>>& pairs);

    juce::String resolveUrl (const juce::String& path) const;

    using StopFlag = const std::atomic<bool>*;

    // What may end a request early. The server accepts each refresh token once, so a renewal
    // that has been sent must be allowed to bring its answer home, or the session is lost:
    // `request` ends the request's own exchanges, pauses and retries, and keeps a renewal from
    // starting; only `renewal` ends one under way. A user's Cancel belongs in `request` alone,
    // shutdown in both. One flag given alone does both.
    struct Stops
    {
        Stops (StopFlag both = nullptr) : request (both), renewal (both) {}
        Stops (StopFlag requestOnly, StopFlag renewalToo) : request (requestOnly), renewal (renewalToo) {}

        StopFlag request;
        StopFlag renewal;
    };

    // Exactly one HTTP exchange; timeoutMs bounds the connection and the whole exchange.
    ApiResponse doRequest (const juce::String& method, const juce::String& path, const juce::var& body,
                           bool withAuth, int timeoutMs, StopFlag stop = nullptr);

    // The exchange with early renewal, renewal after a 401 and the retries of GETs.
    ApiResponse request (const juce::String& method, const juce::String& path, const juce::var& body,
                         bool withAuth, int timeoutMs, Stops stops = {});

    ApiResponse get (const juce::String& path, bool withAuth, StopFlag stop = nullptr);

    // Trades the refresh token for a new pair. False leaves the tokens as they were, so a caller
    // can tell a renewed session from a lost one. A refresh token that the server has refused is
    // never sent again: false at once, until a sign-in or clearTokens puts other tokens in place.
    // An answer that arrives once other tokens are in place (a sign-out, a new sign-in) renews a
    // session that is over: it is dropped, false, and the listener does not hear of it.
    bool tryRefresh (Stops stops = {});

    // The vendor's endpoints.
    ApiResponse login (const juce::String& email, const juce::String& password, bool rememberMe,
                       StopFlag stop = nullptr);
    ApiResponse logout (StopFlag stop = nullptr);
    ApiResponse passwordReset (const juce::String& email, StopFlag stop = nullptr);
    ApiResponse accountProducts (const juce::String& machineId, StopFlag stop = nullptr);
    ApiResponse product (const juce::String& productId, StopFlag stop = nullptr);
    ApiResponse downloadRequest (const juce::String& productId, const juce::String& licenseId,
                                 const juce::String& machineId, const juce::String& platform,
                                 const juce::String& arch, const juce::String& version, Stops stops = {});
    ApiResponse licenseManagerLatest (const juce::String& platform, const juce::String& arch, StopFlag stop = nullptr);
    ApiResponse licenseManagerDownload (const juce::String& platform, const juce::String& arch,
                                        StopFlag stop = nullptr);

    static constexpr int requestTimeoutMs = 20000;
    // Far above any real answer (a few hundred KiB); what is larger is refused, not parsed.
    static constexpr int maxAnswerBytes = 16 * 1024 * 1024;

private:
    friend struct test::ApiClientTestAccess; // lets tests plant tokens no response would produce

    void storeTokens (const TokenSet& newTokens);

    // One exchange that carries the given access token (none when empty), so the caller knows
    // which token a 401 was for.
    ApiResponse exchange (const juce::String& method, const juce::String& path, const juce::var& body,
                          const juce::String& accessToken, int timeoutMs, StopFlag stop);

    // A renewal, as tryRefresh. A request passes `spent`, the access token it saw run out:
    // several requests often find the same token spent at once, and each rotation costs a
    // keychain write. The first one renews; the others find another token held when their
    // turn comes, and use it (true) without renewing again. A refusal is shared as well: they
    // find the refresh token marked refused and give up (false) without sending it again.
    bool renew (Stops stops, const juce::String* spent);

    Settings& settings;
    Log& log;
    mutable juce::CriticalSection tokenLock; // guards tokens and refreshRefused; never held across an exchange
    TokenSet tokens;
    // The server has refused tokens.refreshToken outright: sending it again cannot bring the
    // session back, and a server that watches for replayed tokens reads each resend as one.
    // Storing tokens clears it.
    bool refreshRefused = false;
    juce::CriticalSection refreshLock; // serialises renewals; always taken before tokenLock

    JUCE_DECLARE_NON_COPYABLE (ApiClient)
};

} // namespace vsk
