#include "ApiClient.h"

#include "AppInfo.h"
#include "BoundedJson.h"
#include "HttpTransport.h"
#include "Models.h"
#include "Platform.h"
#include "Utf8.h"

namespace vsk
{

namespace
{
    const juce::String jsonContentType { "application/json" };

    // Tokens are renewed this long before the access token runs out, so a request does not
    // reach the server with a token that expires on the way.
    constexpr juce::int64 earlyRenewalMs = 30000;
    constexpr int defaultLifetimeSeconds = 900;

    // The retry rule. Only a GET is sent again: it changes nothing on the server, whereas a
    // POST may have been acted on before its answer was lost. The pause doubles each time.
    constexpr int getAttempts = 3;
    constexpr int firstRetryPauseMs = 800;

    int attemptsFor (const juce::String& method)
    {
        return method == "GET" ? getAttempts : 1;
    }

    int pauseBeforeAttempt (int attempt)
    {
        return firstRetryPauseMs << (attempt - 1);
    }

    // No answer, or a server in trouble that may be back in a moment. 501 says the server
    // never will, so asking again is pointless.
    bool worthRetrying (const ApiResponse& response)
    {
        return response.networkError || (response.status >= 500 && response.status != 501);
    }

    // A renewal answered with a client error was turned down for its refresh token, which the
    // server will not take later either. No answer, a server in trouble, or 408 and 429 (not
    // now, rather than not this token) leave the token as good as it was, for a later try.
    bool refusesTheRefreshToken (const ApiResponse& response)
    {
        return ! response.networkError && response.status >= 400 && response.status <= 499 && response.status != 408
               && response.status != 429;
    }

    bool sendsBody (const juce::String& method, const juce::var& body)
    {
        return method != "GET" && ! body.isVoid();
    }

    juce::int64 expiryAfter (int lifetimeSeconds)
    {
        return juce::Time::currentTimeMillis() + static_cast<juce::int64> (lifetimeSeconds) * 1000;
    }

    // A response header's value, whatever case the server wrote its name in; empty when absent.
    juce::String headerValue (const juce::StringPairArray& headers, const juce::String& name)
    {
        const auto& keys = headers.getAllKeys();
        for (int i = 0; i < keys.size(); ++i)
            if (keys[i].equalsIgnoreCase (name))
                return headers.getAllValues()[i].trim();
        return {};
    }
} // namespace

ApiError ApiResponse::error() const
{
    ApiError result;
    result.status = status;
    result.requestId = requestId;
    result.networkError = networkError;

    if (networkError)
    {
        result.code = "network";
        result.message = "network failure";
        return result;
    }

    if (const auto errorObject = jobj (json, "error"); errorObject.getDynamicObject() != nullptr)
    {
        result.code = jstr (errorObject, "code", {});
        result.message = jstr (errorObject, "message", {});
        result.details = jobj (errorObject, "details");
        return result;
    }

    if (auto* object = json.getDynamicObject(); object != nullptr && object->hasProperty ("detail"))
    {
        if (status == 422)
            result.code = "validation_error";
        if (const auto detail = object->getProperty ("detail"); detail.isString())
            result.message = detail.toString();
    }

    return result;
}

ApiClient::ApiClient (Settings& settingsToUse, Log& logToUse)
    : settings (settingsToUse), log (logToUse)
{
}

juce::String ApiClient::getBaseUrl() const
{
    return settings.getApiBase();
}

void ApiClient::setTokensRefreshedListener (std::function<void (const TokenSet&)> listener)
{
    const juce::ScopedLock renewal (refreshLock);
    onTokensRefreshed = std::move (listener);
}

TokenSet ApiClient::getTokens() const
{
    const juce::ScopedLock sl (tokenLock);
    return tokens;
}

void ApiClient::clearTokens()
{
    storeTokens ({});
}

void ApiClient::storeTokens (const TokenSet& newTokens)
{
    const juce::ScopedLock sl (tokenLock);
    tokens = newTokens;
    refreshRefused = false;
}

juce::String ApiClient::clientHeader() const
{
    return juce::String (AppInfo::clientName) + "/" + AppInfo::version + " (" + platform().getName() + "; "
           + IPlatform::architecture() + ")";
}

juce::var ApiClient::object (const std::vector<std::pair<juce::String, juce::var>>& pairs)
{
    auto* result = new juce::DynamicObject();
    for (const auto& [key, value] : pairs)
        result->setProperty (key, value);
    return juce::var (result);
}

juce::String ApiClient::resolveUrl (const juce::String& path) const
{
    if (path.startsWithIgnoreCase ("http://") || path.startsWithIgnoreCase ("https://"))
        return path;

    const auto base = settings.getApiBase();

    if (path.startsWith ("/api/"))
    {
        // A root-relative path from the server lands on the API's host, whatever path the base
        // itself has. The authority is taken as written: juce::URL::getDomain would cut an IPv6
        // literal such as [::1] at its first colon.
        const auto scheme = base.upToFirstOccurrenceOf ("://", false, false);
        auto authority = base.fromFirstOccurrenceOf ("://", false, false);
        if (const int end = authority.indexOfAnyOf ("/?#"); end >= 0)
            authority = authority.substring (0, end);
        return scheme + "://" + authority + path;
    }

    return path.startsWithChar ('/') ? base + path : base + "/" + path;
}

ApiResponse ApiClient::doRequest (const juce::String& method, const juce::String& path, const juce::var& body,
                                  bool withAuth, int timeoutMs, StopFlag stop)
{
    return exchange (method, path, body, withAuth ? getTokens().accessToken : juce::String(), timeoutMs, stop);
}

ApiResponse ApiClient::exchange (const juce::String& method, const juce::String& path, const juce::var& body,
                                 const juce::String& accessToken, int timeoutMs, StopFlag stop)
{
    ApiResponse response;

    const bool hasBody = sendsBody (method, body);

    juce::String headers;
    headers << "Accept: " << jsonContentType << "\r\n"
            << "X-Vesk-Client: " << clientHeader() << "\r\n"
            << "X-Vesk-Client-Id: " << settings.getClientId() << "\r\n";
    if (accessToken.isNotEmpty())
        headers << "Authorization: Bearer " << accessToken << "\r\n";
    if (hasBody)
        headers << "Content-Type: " << jsonContentType << "\r\n";

    HttpTransport::Request request;
    request.method = method;
    // Through juce::URL, which encodes the query's parameters as the server has always seen them.
    request.url = juce::URL (resolveUrl (path)).toString (true);
    request.headers = headers;
    request.hasBody = hasBody;
    if (hasBody)
        request.body = juce::JSON::toString (body, true, 15);
    request.connectTimeoutMs = timeoutMs;
    request.deadlineMs = timeoutMs;
    request.maxBodyBytes = maxAnswerBytes;
    request.abort = stop;

    juce::MemoryBlock received;
    const auto answer = HttpTransport::exchange (request, received);

    // Only a whole answer counts: one cut short by the deadline or the network is no answer.
    if (! answer.complete())
    {
        response.networkError = true;
        const auto exchange = method + " " + path + " -> ";
        if (answer.outcome == HttpTransport::Outcome::aborted)
            log.write (Log::Level::Info, "api", exchange + "stopped");
        else if (answer.outcome == HttpTransport::Outcome::tooLarge)
            log.write (Log::Level::Warn, "api", exchange + "answer larger than " + juce::String (maxAnswerBytes) + " bytes");
        else
            log.write (Log::Level::Warn, "api", exchange + "no response (network)");
        return response;
    }

    response.status = answer.status;
    response.body = Utf8::decodeDocument (received.getData(), received.getSize());
    response.json = BoundedJson::parse (response.body, log, "api", method + " " + path + " answer");
    response.requestId = headerValue (answer.headers, "X-Request-Id");

    auto line = method + " " + path + " -> " + juce::String (response.status);
    if (response.requestId.isNotEmpty())
        line << " req " << response.requestId;
    log.write (Log::Level::Info, "api", line);

    return response;
}

ApiResponse ApiClient::request (const juce::String& method, const juce::String& path, const juce::var& body,
                                bool withAuth, int timeoutMs, Stops stops)
{
    const auto stop = stops.request;

    if (withAuth && ! HttpTransport::isRaised (stop))
    {
        const auto current = getTokens();
        const bool expiresSoon = current.expiresAtMs > 0
                                 && juce::Time::currentTimeMillis() > current.expiresAtMs - earlyRenewalMs;
        if (current.refreshToken.isNotEmpty() && (current.accessToken.isEmpty() || expiresSoon))
            renew (stops, &current.accessToken); // the request goes ahead with whatever token is held afterwards
    }

    const int attempts = attemptsFor (method);
    ApiResponse response;

    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        if (attempt > 0 && ! HttpTransport::pauseUnlessRaised (pauseBeforeAttempt (attempt), stop))
            return response;

        const auto sentToken = withAuth ? getTokens().accessToken : juce::String();
        response = exchange (method, path, body, sentToken, timeoutMs, stop);

        if (withAuth && response.status == 401 && ! HttpTransport::isRaised (stop) && renew (stops, &sentToken))
            response = doRequest (method, path, body, withAuth, timeoutMs, stop);

        if (! worthRetrying (response) || HttpTransport::isRaised (stop))
            return response;
    }

    return response;
}

ApiResponse ApiClient::get (const juce::String& path, bool withAuth, StopFlag stop)
{
    return request ("GET", path, {}, withAuth, requestTimeoutMs, stop);
}

bool ApiClient::tryRefresh (Stops stops)
{
    return renew (stops, nullptr);
}

bool ApiClient::renew (Stops stops, const juce::String* spent)
{
    const auto eitherRaised = [&stops]
    { return HttpTransport::isRaised (stops.request) || HttpTransport::isRaised (stops.renewal); };

    // Held across the exchange and the listener, so renewals run one after another and each
    // one sends the refresh token that the previous one stored. Another worker's renewal may
    // hold it for its whole exchange: a caller that is being stopped gives up waiting.
    if (stops.request == nullptr && stops.renewal == nullptr)
        refreshLock.enter();
    else
        while (! refreshLock.tryEnter())
        {
            if (eitherRaised())
                return false;
            juce::Thread::sleep (2);
        }
    struct Held
    {
        juce::CriticalSection& lock;
        ~Held() { lock.exit(); }
    };
    const Held renewal { refreshLock };

    TokenSet current;
    bool refused = false;
    {
        const juce::ScopedLock sl (tokenLock);
        current = tokens;
        refused = refreshRefused;
    }
    if (eitherRaised())
        return false;

    // Another request renewed while this one waited for the lock: its tokens are the answer.
    // An empty access token is no such answer; it asks for a renewal of its own.
    if (spent != nullptr && current.accessToken.isNotEmpty() && current.accessToken != *spent)
        return true;

    // Another request's renewal was refused, or an earlier one was: the same token would be
    // refused again, and the session ends once, with that first refusal.
    if (current.refreshToken.isEmpty() || refused)
        return false;

    // From here on only the renewal's own flag counts: once the old refresh token is on the
    // wire, the answer carries the only one the server will still accept.
    const auto response = doRequest ("POST", "/auth/refresh", object ({ { "refresh_token", current.refreshToken } }),
                                     false, requestTimeoutMs, stops.renewal);

    if (! response.succeeded())
    {
        if (HttpTransport::isRaised (stops.renewal))
            return false; // given up on, not refused: nothing to report
        log.write (Log::Level::Warn, "auth", "token refresh failed: " + response.error().code);
        if (refusesTheRefreshToken (response))
        {
            const juce::ScopedLock sl (tokenLock);
            // Not when a sign-in has meanwhile put a session of its own in place.
            if (tokens.refreshToken == current.refreshToken)
                refreshRefused = true;
        }
        return false;
    }

    TokenSet renewed;
    renewed.accessToken = jstr (response.json, "access_token", {});
    renewed.refreshToken = jstr (response.json, "refresh_token", current.refreshToken);
    renewed.expiresAtMs = expiryAfter (jint (response.json, "expires_in", defaultLifetimeSeconds));
    {
        const juce::ScopedLock sl (tokenLock);
        // The user signed out, or out and in again, while the answer was on its way: it renews a
        // session that is over, and storing it would bring that session back over the new one.
        if (tokens.refreshToken != current.refreshToken)
        {
            log.write (Log::Level::Info, "auth", "token refresh answered after the session ended; dropped");
            return false;
        }
        tokens = renewed;
        refreshRefused = false;
    }

    if (onTokensRefreshed)
        onTokensRefreshed (renewed);

    return true;
}

ApiResponse ApiClient::login (const juce::String& email, const juce::String& password, bool rememberMe,
                              StopFlag stop)
{
    const auto client = object ({ { "id", settings.getClientId() },
                                  { "app", AppInfo::clientName },
                                  { "version", AppInfo::version },
                                  { "platform", platform().getName() },
                                  { "arch", IPlatform::architecture() } });

    const auto body = object ({ { "email", email.trim().toLowerCase() },
                                { "password", password },
                                { "remember_me", rememberMe },
                                { "client", client } });

    auto response = request ("POST", "/auth/login", body, false, requestTimeoutMs, stop);

    if (response.succeeded())
    {
        TokenSet signedIn;
        signedIn.accessToken = jstr (response.json, "access_token", {});
        signedIn.refreshToken = jstr (response.json, "refresh_token", {});
        signedIn.expiresAtMs = expiryAfter (jint (response.json, "expires_in", defaultLifetimeSeconds));
        storeTokens (signedIn);
    }

    return response;
}

ApiResponse ApiClient::logout (StopFlag stop)
{
    const auto held = getTokens();

    // The body names the session being ended, even when the request renews tokens on its way.
    auto response = request ("POST", "/auth/logout", object ({ { "refresh_token", held.refreshToken } }), true,
                             requestTimeoutMs, stop);

    clearTokens(); // signed out locally whatever the server said
    return response;
}

ApiResponse ApiClient::passwordReset (const juce::String& email, StopFlag stop)
{
    return request ("POST", "/auth/password-reset", object ({ { "email", email.trim().toLowerCase() } }), false,
                    requestTimeoutMs, stop);
}

ApiResponse ApiClient::accountProducts (const juce::String& machineId, StopFlag stop)
{
    return get ("/account/products?machine_id=" + machineId, true, stop);
}

ApiResponse ApiClient::product (const juce::String& productId, StopFlag stop)
{
    return get ("/products/" + juce::URL::addEscapeChars (productId, false, true), true, stop);
}

ApiResponse ApiClient::downloadRequest (const juce::String& productId, const juce::String& licenseId,
                                        const juce::String& machineId, const juce::String& platformName,
                                        const juce::String& arch, const juce::String& version, Stops stops)
{
    std::vector<std::pair<juce::String, juce::var>> pairs { { "product_id", productId },
                                                            { "license_id", licenseId },
                                                            { "machine_id", machineId },
                                                            { "platform", platformName },
                                                            { "arch", arch } };
    if (version.isNotEmpty())
        pairs.emplace_back ("version", version);

    return request ("POST", "/downloads/request", object (pairs), true, requestTimeoutMs, stops);
}

ApiResponse ApiClient::licenseManagerLatest (const juce::String& platformName, const juce::String& arch, StopFlag stop)
{
    return get ("/license-manager/latest?platform=" + platformName + "&arch=" + arch, false, stop);
}

ApiResponse ApiClient::licenseManagerDownload (const juce::String& platformName, const juce::String& arch,
                                               StopFlag stop)
{
    return request ("POST", "/license-manager/download", object ({ { "platform", platformName }, { "arch", arch } }),
                    false, requestTimeoutMs, stop);
}

} // namespace vsk
