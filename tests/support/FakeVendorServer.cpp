#include "support/FakeVendorServer.h"

#include "ApiClient.h"

#include "support/LoopbackConnections.h"

#include <httplib.h>
#include <juce_cryptography/juce_cryptography.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vsk::test
{

namespace
{
    juce::String routeKey (const juce::String& method, const juce::String& path)
    {
        return method + " " + path;
    }

    juce::String bearerToken (const RecordedRequest& request)
    {
        const auto value = request.header ("Authorization");
        return value.startsWith ("Bearer ") ? value.substring (7) : juce::String();
    }

    juce::String newToken (const char* prefix)
    {
        // Not JWT-shaped on purpose: a test that finds no token in a log must not owe that to
        // the log's masking of JWTs.
        return juce::String (prefix) + juce::Uuid().toString();
    }

    bool sameLocalAndPeerPort (int fd, int localPort, int peerPort)
    {
        sockaddr_in local {}, peer {};
        socklen_t localLength = sizeof (local), peerLength = sizeof (peer);
        if (getsockname (fd, reinterpret_cast<sockaddr*> (&local), &localLength) != 0 || local.sin_family != AF_INET)
            return false;
        if (getpeername (fd, reinterpret_cast<sockaddr*> (&peer), &peerLength) != 0)
            return false;
        return ntohs (local.sin_port) == localPort && ntohs (peer.sin_port) == peerPort;
    }

    // httplib offers no way to hang up from a handler, so the connection's socket is found
    // among the process's descriptors by its two ports and shut down. httplib then fails to
    // write its answer and closes the socket itself; the client sees no response at all.
    void hangUp (const httplib::Request& request)
    {
        if (auto* dir = opendir ("/proc/self/fd"))
        {
            while (auto* entry = readdir (dir))
            {
                const int fd = atoi (entry->d_name);
                if (fd > 2 && sameLocalAndPeerPort (fd, request.local_port, request.remote_port))
                    shutdown (fd, SHUT_RDWR);
            }
            closedir (dir);
        }
    }
} // namespace

//==============================================================================
FakeResponse FakeResponse::json (int status, const juce::var& body)
{
    FakeResponse response;
    response.status = status;
    response.body = juce::JSON::toString (body, true);
    return response;
}

FakeResponse FakeResponse::text (int status, const juce::String& body)
{
    FakeResponse response;
    response.status = status;
    response.body = body;
    response.contentType = "text/plain";
    return response;
}

FakeResponse FakeResponse::error (int status, const juce::String& code, const juce::String& message)
{
    return json (status, ApiClient::object ({ { "error", ApiClient::object ({ { "code", code }, { "message", message } }) } }));
}

FakeResponse FakeResponse::dropped()
{
    FakeResponse response;
    response.dropConnection = true;
    return response;
}

FakeResponse FakeResponse::withHeader (const juce::String& name, const juce::String& value) const
{
    auto copy = *this;
    copy.headers.set (name, value);
    return copy;
}

FakeResponse FakeResponse::withDelay (int milliseconds) const
{
    auto copy = *this;
    copy.delayMs = milliseconds;
    return copy;
}

//==============================================================================
FakeVendorServer::FakeVendorServer()
    : server (std::make_unique<httplib::Server>())
{
    // A client that hangs up mid-answer must not kill the test process.
    std::signal (SIGPIPE, SIG_IGN);

    const auto handler = [this] (const httplib::Request& request, httplib::Response& response)
    { handle (request, response); };
    server->Get (".*", handler);
    server->Post (".*", handler);
    server->Put (".*", handler);
    server->Patch (".*", handler);
    server->Delete (".*", handler);
    // Small answers go out at once instead of waiting for the client's delayed acknowledgement,
    // and a client may keep its connection for a whole catalogue refresh.
    server->set_tcp_nodelay (true);
    server->set_keep_alive_max_count (100000);

    listeningPort = server->bind_to_any_port ("127.0.0.1");
    jassert (listeningPort > 0);
    if (listeningPort <= 0)
        return; // every request will then fail as a network error, which the test reports

    thread = std::thread ([this] { server->listen_after_bind(); });

    // stop() only reaches a server that is already running.
    for (int waited = 0; ! server->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

FakeVendorServer::~FakeVendorServer()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        stopped = true;
    }
    stopping.notify_all();
    hangUpConnectionsTo (listeningPort);
    server->stop();
    if (thread.joinable())
        thread.join();
}

juce::String FakeVendorServer::origin() const
{
    return "http://127.0.0.1:" + juce::String (listeningPort);
}

juce::String FakeVendorServer::baseUrl() const
{
    return origin() + apiRoot;
}

void FakeVendorServer::script (const juce::String& method, const juce::String& path, const FakeResponse& response,
                               int times)
{
    const std::lock_guard<std::mutex> guard (lock);
    auto& queue = scripts[routeKey (method, path)];
    for (int i = 0; i < times; ++i)
        queue.push_back (response);
}

void FakeVendorServer::setAccount (const juce::String& email, const juce::String& password)
{
    const std::lock_guard<std::mutex> guard (lock);
    accountEmail = email;
    accountPassword = password;
}

void FakeVendorServer::setTokenLifetime (int seconds)
{
    const std::lock_guard<std::mutex> guard (lock);
    tokenLifetimeSeconds = seconds;
}

void FakeVendorServer::expireAccessTokens()
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& session : sessions)
        session.accessExpiresAtMs = 0;
}

void FakeVendorServer::setProducts (const juce::var& newProducts)
{
    const std::lock_guard<std::mutex> guard (lock);
    products = newProducts;
}

void FakeVendorServer::setManifest (const juce::String& productId, const juce::var& manifest)
{
    const std::lock_guard<std::mutex> guard (lock);
    manifests[productId] = manifest;
}

void FakeVendorServer::setGrant (const juce::String& productId, const juce::var& grant)
{
    const std::lock_guard<std::mutex> guard (lock);
    grants[productId] = grant;
}

void FakeVendorServer::setRelease (const juce::var& newRelease)
{
    const std::lock_guard<std::mutex> guard (lock);
    release = newRelease;
}

void FakeVendorServer::setReleaseGrant (const juce::var& grant)
{
    const std::lock_guard<std::mutex> guard (lock);
    releaseGrant = grant;
}

void FakeVendorServer::serveFile (const juce::String& path, const juce::MemoryBlock& bytes,
                                  const juce::String& contentType)
{
    const std::lock_guard<std::mutex> guard (lock);
    files[path] = { bytes, contentType };
}

juce::var FakeVendorServer::servePackage (const juce::String& filename, const juce::MemoryBlock& bytes,
                                          const juce::String& version)
{
    const auto path = juce::String ("/files/") + filename;
    serveFile (path, bytes, "application/octet-stream");
    return ApiClient::object ({ { "url", origin() + path },
                     { "token", newToken ("dl-") },
                     { "filename", filename },
                     { "version", version },
                     { "sha256", juce::SHA256 (bytes).toHexString() },
                     { "size", static_cast<juce::int64> (bytes.getSize()) },
                     { "expires_at", (juce::Time::getCurrentTime() + juce::RelativeTime::hours (1)).toISO8601 (true) } });
}

std::vector<RecordedRequest> FakeVendorServer::requests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return log;
}

std::vector<RecordedRequest> FakeVendorServer::requestsTo (const juce::String& method, const juce::String& path) const
{
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests())
        if (request.method == method && request.pathWithoutQuery() == path)
            matching.push_back (request);
    return matching;
}

int FakeVendorServer::count (const juce::String& method, const juce::String& path) const
{
    return static_cast<int> (requestsTo (method, path).size());
}

void FakeVendorServer::clearRequests()
{
    const std::lock_guard<std::mutex> guard (lock);
    log.clear();
}

juce::StringArray FakeVendorServer::issuedTokens() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return tokensIssued;
}

//==============================================================================
void FakeVendorServer::handle (const httplib::Request& request, httplib::Response& response)
{
    RecordedRequest received;
    received.receivedAtMs = juce::Time::getMillisecondCounterHiRes();
    received.method = request.method;
    received.path = juce::String::fromUTF8 (request.target.c_str());
    received.body = juce::String::fromUTF8 (request.body.data(), static_cast<int> (request.body.size()));
    for (const auto& [name, value] : request.headers)
        received.headers.set (juce::String::fromUTF8 (name.c_str()), juce::String::fromUTF8 (value.c_str()));

    const auto reply = answer (received);
    received.status = reply.dropConnection ? 0 : reply.status;
    received.responseBody = reply.body;

    {
        const std::lock_guard<std::mutex> guard (lock);
        log.push_back (received);
    }

    waitFor (reply.delayMs);

    if (reply.dropConnection)
    {
        hangUp (request);
        return;
    }

    response.status = reply.status;
    for (const auto& name : reply.headers.getAllKeys())
        response.set_header (name.toStdString(), reply.headers[name].toStdString());
    if (reply.bytes.isEmpty())
        response.set_content (reply.body.toStdString(), reply.contentType.toStdString());
    else
        response.set_content (static_cast<const char*> (reply.bytes.getData()), reply.bytes.getSize(),
                              reply.contentType.toStdString());
}

void FakeVendorServer::waitFor (int milliseconds)
{
    if (milliseconds <= 0)
        return;
    std::unique_lock<std::mutex> guard (lock);
    stopping.wait_for (guard, std::chrono::milliseconds (milliseconds), [this] { return stopped; });
}

FakeResponse FakeVendorServer::answer (const RecordedRequest& request)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto found = scripts.find (routeKey (request.method, request.pathWithoutQuery()));
        if (found != scripts.end() && ! found->second.empty())
        {
            auto scripted = found->second.front();
            found->second.erase (found->second.begin());
            return scripted;
        }
    }

    auto reply = answerProtocol (request);
    return reply.withHeader ("X-Request-Id", nextRequestId());
}

juce::String FakeVendorServer::nextRequestId()
{
    const std::lock_guard<std::mutex> guard (lock);
    return "req-" + juce::String (++requestCounter);
}

bool FakeVendorServer::authorised (const RecordedRequest& request) const
{
    const auto token = bearerToken (request);
    const auto now = juce::Time::currentTimeMillis();
    for (const auto& session : sessions)
        if (token.isNotEmpty() && session.accessToken == token)
            return now < session.accessExpiresAtMs;
    return false;
}

juce::var FakeVendorServer::issueSession()
{
    Session session { newToken ("at-"), newToken ("rt-"),
                      juce::Time::currentTimeMillis() + static_cast<juce::int64> (tokenLifetimeSeconds) * 1000 };
    sessions.push_back (session);
    tokensIssued.add (session.accessToken);
    tokensIssued.add (session.refreshToken);
    return ApiClient::object ({ { "access_token", session.accessToken },
                     { "refresh_token", session.refreshToken },
                     { "token_type", "Bearer" },
                     { "expires_in", tokenLifetimeSeconds } });
}

FakeResponse FakeVendorServer::answerProtocol (const RecordedRequest& request)
{
    const auto route = routeKey (request.method, request.pathWithoutQuery());
    const auto api = juce::String (apiRoot);
    const auto body = request.json();
    const auto field = [&body] (const char* key) { return body.getProperty (key, {}).toString(); };
    const auto missing = [] (const char* key)
    {
        return FakeResponse::json (422, ApiClient::object ({ { "detail", juce::Array<juce::var> { ApiClient::object ({ { "loc", key }, { "msg", "field required" } }) } } }));
    };

    const std::lock_guard<std::mutex> guard (lock);

    if (request.method == "GET")
        if (const auto file = files.find (request.pathWithoutQuery()); file != files.end())
        {
            FakeResponse reply;
            reply.bytes = file->second.bytes;
            reply.contentType = file->second.contentType;
            return reply;
        }

    if (route == "POST " + api + "/auth/login")
    {
        if (field ("email").isEmpty() || field ("password").isEmpty())
            return missing (field ("email").isEmpty() ? "email" : "password");
        if (field ("email") != accountEmail.toLowerCase() || field ("password") != accountPassword)
            return FakeResponse::error (401, "invalid_credentials", "Invalid email or password.");

        auto signedIn = issueSession();
        signedIn.getDynamicObject()->setProperty (
            "user", ApiClient::object ({ { "id", "u-1" }, { "email", accountEmail }, { "display_name", "Test Customer" }, { "role", "customer" } }));
        return FakeResponse::json (200, signedIn);
    }

    if (route == "POST " + api + "/auth/refresh")
    {
        const auto presented = field ("refresh_token");
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
        {
            if (presented.isNotEmpty() && it->refreshToken == presented)
            {
                // Rotation: the presented token is spent; the old access token lives on until
                // its own expiry, as a stateless token would.
                usedRefreshTokens.insert (presented);
                it->refreshToken = {};
                return FakeResponse::json (200, issueSession());
            }
        }
        if (usedRefreshTokens.count (presented) > 0)
            return FakeResponse::error (401, "refresh_reused", "This refresh token was already used.");
        return FakeResponse::error (401, "unauthenticated", "Unknown refresh token.");
    }

    if (route == "POST " + api + "/auth/password-reset")
    {
        if (field ("email").isEmpty())
            return missing ("email");
        return FakeResponse::json (202, ApiClient::object ({ { "ok", true } }));
    }

    if (route == "POST " + api + "/license-manager/download")
        return releaseGrant.isVoid() ? FakeResponse::error (404, "installer_not_found", "No release for this platform.")
                                     : FakeResponse::json (200, releaseGrant);

    if (route == "GET " + api + "/license-manager/latest")
        return release.isVoid() ? FakeResponse::error (404, "installer_not_found", "No release for this platform.")
                                : FakeResponse::json (200, release);

    const bool needsSession = route == "POST " + api + "/auth/logout" || route == "GET " + api + "/account/products"
                              || route == "POST " + api + "/downloads/request"
                              || (request.method == "GET" && request.pathWithoutQuery().startsWith (api + "/products/"));
    if (! needsSession)
        return FakeResponse::error (404, "not_found", "No such endpoint.");

    if (! authorised (request))
        return FakeResponse::error (401, bearerToken (request).isEmpty() ? "unauthenticated" : "token_expired",
                                    "Authentication required.");

    if (route == "POST " + api + "/auth/logout")
    {
        const auto token = bearerToken (request);
        sessions.erase (std::remove_if (sessions.begin(), sessions.end(),
                                        [&] (const Session& s) { return s.accessToken == token || s.refreshToken == field ("refresh_token"); }),
                        sessions.end());
        return FakeResponse::json (200, ApiClient::object ({ { "ok", true } }));
    }

    if (route == "GET " + api + "/account/products")
    {
        if (! request.path.contains ("machine_id="))
            return missing ("machine_id");
        return FakeResponse::json (200, ApiClient::object ({ { "products", products } }));
    }

    if (route == "POST " + api + "/downloads/request")
    {
        for (auto* key : { "product_id", "license_id", "machine_id", "platform", "arch" })
            if (field (key).isEmpty())
                return missing (key);
        if (const auto grant = grants.find (field ("product_id")); grant != grants.end())
            return FakeResponse::json (200, grant->second);
        return FakeResponse::error (404, "installer_not_found", "No installer for this product.");
    }

    // GET /products/<id>: the id arrives escaped.
    const auto productId = juce::URL::removeEscapeChars (request.pathWithoutQuery().fromFirstOccurrenceOf (api + "/products/", false, false));
    if (const auto manifest = manifests.find (productId); manifest != manifests.end())
        return FakeResponse::json (200, manifest->second);
    return FakeResponse::error (404, "product_not_found", "Product not found.");
}

} // namespace vsk::test
