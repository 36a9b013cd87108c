/*
 * Answers the vendor API from in-memory state guarded by one mutex. answer takes the lock, numbers
 * the reply and passes the request to answerLocked, which matches method and query-free path
 * against fixed routes in a set order. Setters and offers write the same maps under the same lock,
 * so a test may change what is served while requests run. Sessions live in a vector and download
 * grants in a deque, both oldest first and pruned when new ones are issued. Offered packages sit
 * in one map by file name, which both grant requests and the download path read.
 */
#include "VendorModel.h"

#include "ApiClient.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>

namespace vsk
{

namespace
{
    // The key compared against each route, for example "GET /api/v2/account/products".
    juce::String routeKey (const juce::String& method, const juce::String& path)
    {
        return method + " " + path;
    }

    // The prefix match is case-sensitive, and 7 is the length of "Bearer ". So "bearer abc" gives
    // an empty token, which counts as no token at all.
    juce::String bearerToken (const VendorRequest& request)
    {
        const auto value = request.header ("Authorization");
        return value.startsWith ("Bearer ") ? value.substring (7) : juce::String();
    }

    // The prefix tells the kinds apart: "at-" for access, "rt-" for refresh and "dl-" for download
    // tokens.
    juce::String newToken (const char* prefix)
    {
        // Not JWT-shaped on purpose: a test that finds no token in a log must not owe that to
        // the log's masking of JWTs.
        return juce::String (prefix) + juce::Uuid().toString();
    }

    // The expiry is counted from the moment the grant object is built, not from its first use.
    juce::String expiryText (int secondsFromNow)
    {
        return (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (secondsFromNow)).toISO8601 (true);
    }

    // signature_info is added only when given, so grants from servePackage carry none.
    juce::var grantObject (const juce::String& url, const juce::String& filename, const juce::String& version,
                           const juce::String& sha256, size_t size, const juce::var& signatureInfo, const juce::String& token)
    {
        auto grant = ApiClient::object ({ { "url", url },
                                          { "token", token },
                                          { "filename", filename },
                                          { "version", version },
                                          { "sha256", sha256 },
                                          { "size", static_cast<juce::int64> (size) } });
        if (! signatureInfo.isVoid())
            grant.getDynamicObject()->setProperty ("signature_info", signatureInfo);
        grant.getDynamicObject()->setProperty ("expires_at", expiryText (VendorModel::grantLifetimeSeconds));
        return grant;
    }

    // A package name from a download path stays one plain file name: nothing that could name
    // another folder, however it was escaped.
    bool isPlainFileName (const juce::String& name)
    {
        // The check runs on the unescaped name, so "..%2Fx" arrives here as "../x" and is refused
        // for its slash.
        if (name.isEmpty() || name == "." || name == ".." || name.containsAnyOf ("/\\"))
            return false;
        // Control characters, such as a newline sent as "%0A", and DEL are refused too.
        for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 0x20 || *p == 0x7f)
                return false;
        return true;
    }

    // Only these six POST routes refuse a body that is no JSON object. Every other route ignores a
    // malformed body.
    bool expectsJsonBody (const juce::String& route, const juce::String& api)
    {
        for (auto* path : { "/auth/login", "/auth/refresh", "/auth/logout", "/auth/password-reset",
                            "/downloads/request", "/license-manager/download" })
            if (route == "POST " + api + path)
                return true;
        return false;
    }
} // namespace

void VendorModel::setAccount (const juce::String& email, const juce::String& password, const juce::String& displayName)
{
    const std::lock_guard<std::mutex> guard (lock);
    accountEmail = email;
    accountPassword = password;
    accountName = displayName;
}

// Sessions already issued keep the expiry they were given.
void VendorModel::setTokenLifetime (int seconds)
{
    const std::lock_guard<std::mutex> guard (lock);
    tokenLifetimeSeconds = seconds;
}

// Refresh tokens stay valid, so a client can still renew after this. A session whose refresh token
// is later spent is pruned by the next issueSession.
void VendorModel::expireAccessTokens()
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& session : sessions)
        session.accessExpiresAtMs = 0;
}

void VendorModel::expireDownloadGrants()
{
    const std::lock_guard<std::mutex> guard (lock);
    // The expired grants stay in the deque until grantFor next drops them from its front, and
    // downloadGrantsHeld still counts them until then.
    for (auto& grant : downloadTokens)
        grant.expiresAtMs = 0;
}

void VendorModel::setProducts (const juce::var& newProducts)
{
    const std::lock_guard<std::mutex> guard (lock);
    products = newProducts;
}

void VendorModel::setManifest (const juce::String& productId, const juce::var& manifest)
{
    const std::lock_guard<std::mutex> guard (lock);
    manifests[productId] = manifest;
}

void VendorModel::setGrant (const juce::String& productId, const juce::var& grant)
{
    const std::lock_guard<std::mutex> guard (lock);
    grants[productId] = grant;
}

void VendorModel::setRelease (const juce::var& newRelease)
{
    const std::lock_guard<std::mutex> guard (lock);
    release = newRelease;
}

void VendorModel::setReleaseGrant (const juce::var& grant)
{
    const std::lock_guard<std::mutex> guard (lock);
    releaseGrant = grant;
}

void VendorModel::serveFile (const juce::String& path, const juce::MemoryBlock& bytes, const juce::String& contentType)
{
    const std::lock_guard<std::mutex> guard (lock);
    // A second call for the same path replaces the bytes. answerLocked serves these before any
    // route or sign-in check.
    files[path] = { bytes, contentType };
}

// The token in the returned grant is stored nowhere. The bytes are open to any GET through
// serveFile.
juce::var VendorModel::servePackage (const juce::String& origin, const juce::String& filename,
                                     const juce::MemoryBlock& bytes, const juce::String& version)
{
    const auto path = juce::String ("/files/") + filename;
    serveFile (path, bytes, "application/octet-stream");
    return grantObject (origin + path, filename, version, juce::SHA256 (bytes).toHexString(), bytes.getSize(), {},
                        newToken ("dl-"));
}

void VendorModel::offerPackage (const juce::String& productId, const Package& package)
{
    // The hash is worked out before taking the lock, so hashing a large package does not hold up
    // requests.
    OfferedPackage offered { package, juce::SHA256 (package.bytes).toHexString() };
    const std::lock_guard<std::mutex> guard (lock);
    // Packages are keyed by file name alone, so an offer under a name already used replaces its
    // bytes for every product that lists that name.
    packages[package.filename] = std::move (offered);
    // Removing the name before adding it moves a re-offered file to the end. Offering v1, then v2,
    // then v1 again makes v1 the default.
    auto& versions = offeredVersions[productId];
    versions.removeString (package.filename);
    versions.add (package.filename);
}

void VendorModel::offerReleasePackage (const Package& package)
{
    OfferedPackage offered { package, juce::SHA256 (package.bytes).toHexString() };
    const std::lock_guard<std::mutex> guard (lock);
    packages[package.filename] = std::move (offered);
    // Only one release package is held, and a later call replaces it.
    releasePackage = package.filename;
}

juce::String VendorModel::packagePath (const juce::String& filename)
{
    // With an empty name this gives the prefix "/api/v2/packages/", which answerLocked and
    // answerPackageDownload both use.
    return juce::String (apiRoot) + "/packages/" + juce::URL::addEscapeChars (filename, false);
}

juce::StringArray VendorModel::issuedTokens() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return tokensIssued;
}

size_t VendorModel::downloadGrantsHeld() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return downloadTokens.size();
}

VendorReply VendorModel::answer (const VendorRequest& request)
{
    const std::lock_guard<std::mutex> guard (lock);
    auto reply = answerLocked (request);
    // The counter is raised under the lock, so ids are unique and in order, for error answers too.
    return reply.withHeader ("X-Request-Id", "req-" + juce::String (++requestCounter));
}

// Any non-empty token that is not current answers false, and the caller then reports it as
// "token_expired" whether the token is unknown or stale.
bool VendorModel::authorised (const VendorRequest& request) const
{
    const auto token = bearerToken (request);
    const auto now = juce::Time::currentTimeMillis();
    for (const auto& session : sessions)
        if (token.isNotEmpty() && session.accessToken == token)
            return now < session.accessExpiresAtMs;
    return false;
}

juce::var VendorModel::issueSession()
{
    // A session whose refresh token is spent or stale matters only until its access token expires.
    const auto now = juce::Time::currentTimeMillis();
    // Drops the sessions that can no longer be used. This covers every session whose access token
    // has expired and whose refresh token is spent or expired.
    sessions.erase (std::remove_if (sessions.begin(), sessions.end(), [now] (const Session& s)
                                    { return s.accessExpiresAtMs <= now && (s.refreshToken.isEmpty() || s.refreshExpiresAtMs <= now); }),
                    sessions.end());
    // At 1000 held sessions, 1000 - 1000 + 1 = 1 oldest session is erased, so the push below
    // leaves exactly 1000.
    if (sessions.size() >= (size_t) maxSessions)
        sessions.erase (sessions.begin(), sessions.begin() + (std::ptrdiff_t) (sessions.size() - (size_t) maxSessions + 1));

    Session session { newToken ("at-"), newToken ("rt-"), now + static_cast<juce::int64> (tokenLifetimeSeconds) * 1000,
                      now + static_cast<juce::int64> (refreshLifetimeSeconds) * 1000 };
    sessions.push_back (session);
    tokensIssued.add (session.accessToken);
    tokensIssued.add (session.refreshToken);
    // Each session adds two tokens, so the list keeps about the latest 1000 sessions' worth.
    if (tokensIssued.size() > 2 * maxSessions)
        tokensIssued.removeRange (0, tokensIssued.size() - 2 * maxSessions);
    return ApiClient::object ({ { "access_token", session.accessToken },
                                { "refresh_token", session.refreshToken },
                                { "token_type", "Bearer" },
                                { "expires_in", tokenLifetimeSeconds } });
}

VendorReply VendorModel::grantFor (const OfferedPackage& offered, const juce::String& owner)
{
    const auto& package = offered.package;
    const auto token = newToken ("dl-");

    const auto now = juce::Time::currentTimeMillis();
    // Grants all live for the same time, so the expired ones gather at the front. The one
    // exception is expireDownloadGrants, which zeroes them all.
    while (! downloadTokens.empty() && downloadTokens.front().expiresAtMs <= now)
        downloadTokens.pop_front();
    const auto ownedBy = [&owner] (const DownloadToken& t) { return t.owner == owner; };
    // A ninth grant for the same owner drops that owner's oldest one. An owner is the bearer
    // token, and an empty one is shared by every request that sends none.
    if (std::count_if (downloadTokens.begin(), downloadTokens.end(), ownedBy) >= maxGrantsPerSession)
        downloadTokens.erase (std::find_if (downloadTokens.begin(), downloadTokens.end(), ownedBy));
    if (downloadTokens.size() >= (size_t) maxGrants)
        downloadTokens.pop_front();
    // The expiry is now plus 900,000 ms. The grant's expires_at text is computed separately but
    // from the same lifetime.
    downloadTokens.push_back ({ token, package.filename, owner, now + grantLifetimeSeconds * 1000 });
    return VendorReply::json (200, grantObject (packagePath (package.filename) + "?token=" + token, package.filename,
                                                package.version, offered.sha256, package.bytes.getSize(),
                                                package.signatureInfo, token));
}

VendorReply VendorModel::answerPackageDownload (const VendorRequest& request)
{
    const auto prefix = packagePath ({});
    // The name is the path after "/api/v2/packages/", unescaped.
    const auto name = juce::URL::removeEscapeChars (request.pathWithoutQuery().substring (prefix.length()));
    if (! isPlainFileName (name))
        return VendorReply::error (400, "invalid_filename", "A package name is one plain file name.");

    const auto package = packages.find (name);
    // An unknown package answers 404 before any token is looked at.
    if (package == packages.end())
        return VendorReply::error (404, "installer_not_found", "No such package.");

    const auto presented = request.queryParameter ("token");
    const auto token = std::find_if (downloadTokens.begin(), downloadTokens.end(),
                                     [&presented] (const DownloadToken& t) { return t.token == presented; });
    // A token for another file answers the same 403 as an expired one. The token is not used up,
    // so it opens the file again until it expires.
    if (token == downloadTokens.end() || token->filename != name || token->expiresAtMs <= juce::Time::currentTimeMillis())
        return VendorReply::error (403, "download_expired", "This download link has expired. Please request a new one.");

    VendorReply reply;
    reply.bytes = package->second.package.bytes;
    reply.contentType = "application/octet-stream";
    return reply;
}

// The order matters. For GET, served files come first, then package downloads, both without
// sign-in. Then the JSON check runs, then the public routes, and the session routes come last.
VendorReply VendorModel::answerLocked (const VendorRequest& request)
{
    const auto route = routeKey (request.method, request.pathWithoutQuery());
    const auto api = juce::String (apiRoot);
    const auto body = request.json();
    const auto field = [&body] (const char* key) { return body.getProperty (key, {}).toString(); };

    if (request.method == "GET")
    {
        if (const auto file = files.find (request.pathWithoutQuery()); file != files.end())
        {
            VendorReply reply;
            reply.bytes = file->second.bytes;
            reply.contentType = file->second.contentType;
            return reply;
        }
        if (request.pathWithoutQuery().startsWith (packagePath ({})))
            return answerPackageDownload (request);
    }

    // An empty body passes this check. field then gives empty strings, so login answers a missing
    // "email".
    if (expectsJsonBody (route, api) && request.body.isNotEmpty() && body.getDynamicObject() == nullptr)
        return VendorReply::error (400, "invalid_json", "The request body is not a JSON object.");

    if (route == "POST " + api + "/auth/login")
    {
        if (field ("email").isEmpty() || field ("password").isEmpty())
            return VendorReply::missingField (field ("email").isEmpty() ? "email" : "password");
        if (field ("email") != accountEmail.toLowerCase() || field ("password") != accountPassword)
            return VendorReply::error (401, "invalid_credentials", "Invalid email or password.");

        auto signedIn = issueSession();
        signedIn.getDynamicObject()->setProperty (
            "user", ApiClient::object ({ { "id", "u-1" }, { "email", accountEmail }, { "display_name", accountName }, { "role", "customer" } }));
        return VendorReply::json (200, signedIn);
    }

    if (route == "POST " + api + "/auth/refresh")
    {
        const auto presented = field ("refresh_token");
        // After rotation the session's refresh token is empty, so the same token never matches
        // here again.
        for (auto& session : sessions)
        {
            if (presented.isNotEmpty() && session.refreshToken == presented && juce::Time::currentTimeMillis() < session.refreshExpiresAtMs)
            {
                // Rotation: the presented token is spent; the old access token lives on until
                // its own expiry, as a stateless token would.
                usedRefreshTokens.insert (presented);
                usedRefreshOrder.push_back (presented);
                // Only the latest 1000 spent tokens are remembered. Reusing an older one answers
                // "unauthenticated" instead of "refresh_reused".
                if (usedRefreshOrder.size() > (size_t) maxSessions)
                {
                    usedRefreshTokens.erase (usedRefreshOrder.front());
                    usedRefreshOrder.pop_front();
                }
                session.refreshToken = {};
                return VendorReply::json (200, issueSession());
            }
        }
        if (usedRefreshTokens.count (presented) > 0)
            return VendorReply::error (401, "refresh_reused", "This refresh token was already used.");
        return VendorReply::error (401, "unauthenticated", "Unknown refresh token.");
    }

    if (route == "POST " + api + "/auth/password-reset")
    {
        if (field ("email").isEmpty())
            return VendorReply::missingField ("email");
        return VendorReply::json (202, ApiClient::object ({ { "ok", true } }));
    }

    if (route == "POST " + api + "/license-manager/download")
    {
        // A fixed release grant wins over an offered release package. This route needs no session,
        // so the grant owner may be the empty token.
        if (! releaseGrant.isVoid())
            return VendorReply::json (200, releaseGrant);
        if (const auto package = packages.find (releasePackage); package != packages.end())
            return grantFor (package->second, bearerToken (request));
        return VendorReply::error (404, "installer_not_found", "No release for this platform.");
    }

    if (route == "GET " + api + "/license-manager/latest")
        return release.isVoid() ? VendorReply::error (404, "installer_not_found", "No release for this platform.")
                                : VendorReply::json (200, release);

    const bool needsSession = route == "POST " + api + "/auth/logout" || route == "GET " + api + "/account/products"
                              || route == "POST " + api + "/downloads/request"
                              || (request.method == "GET" && request.pathWithoutQuery().startsWith (api + "/products/"));
    // A route outside this set answers 404 before any sign-in check, so an unknown path never
    // answers 401.
    if (! needsSession)
        return VendorReply::error (404, "not_found", "No such endpoint.");

    if (! authorised (request))
        return VendorReply::error (401, bearerToken (request).isEmpty() ? "unauthenticated" : "token_expired",
                                   "Authentication required.");

    if (route == "POST " + api + "/auth/logout")
    {
        const auto token = bearerToken (request);
        // Removes the caller's session, and any session whose refresh token equals the body's
        // "refresh_token".
        sessions.erase (std::remove_if (sessions.begin(), sessions.end(),
                                        [&] (const Session& s) { return s.accessToken == token || s.refreshToken == field ("refresh_token"); }),
                        sessions.end());
        return VendorReply::json (200, ApiClient::object ({ { "ok", true } }));
    }

    if (route == "GET " + api + "/account/products")
    {
        // Only the text "machine_id=" in the raw path is looked for; its value is not read.
        if (! request.path.contains ("machine_id="))
            return VendorReply::missingField ("machine_id");
        return VendorReply::json (200, ApiClient::object ({ { "products", products } }));
    }

    if (route == "POST " + api + "/downloads/request")
    {
        // The first missing field in this order is the one named.
        for (auto* key : { "product_id", "license_id", "machine_id", "platform", "arch" })
            if (field (key).isEmpty())
                return VendorReply::missingField (key);
        if (const auto grant = grants.find (field ("product_id")); grant != grants.end())
            return VendorReply::json (200, grant->second);

        if (const auto offered = offeredVersions.find (field ("product_id")); offered != offeredVersions.end())
        {
            const auto wanted = field ("version");
            // Walks from the last offered file back to the first. An empty version takes the
            // newest, and a given version takes the newest offer with that version.
            for (int i = offered->second.size(); --i >= 0;)
            {
                const auto& package = packages.at (offered->second[i]);
                if (wanted.isEmpty() || package.package.version == wanted)
                    return grantFor (package, bearerToken (request));
            }
        }
        return VendorReply::error (404, "installer_not_found", "No installer for this product.");
    }

    // GET /products/<id>: the id arrives escaped.
    const auto productId = juce::URL::removeEscapeChars (request.pathWithoutQuery().fromFirstOccurrenceOf (api + "/products/", false, false));
    if (const auto manifest = manifests.find (productId); manifest != manifests.end())
        return VendorReply::json (200, manifest->second);
    return VendorReply::error (404, "product_not_found", "Product not found.");
}

} // namespace vsk
