/*
 * Runs an HTTP server on a loopback port with its own listening thread, and routes every request
 * through handle. handle records the request, takes an answer from the route's script queue or
 * from VendorModel, and logs both under the shared lock. It then waits out any delay, which the
 * destructor can cut short, and either writes the answer or shuts the socket without one. The lock
 * guards the scripts, the log and the stopped flag, which the destructor sets before stopping the
 * server.
 */
#include "support/FakeVendorServer.h"

#include "VendorHttp.h"

#include "support/LoopbackConnections.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace vsk::test
{

namespace
{
    // For example "GET /api/v2/account/products"; the method is part of the key, so GET and POST
    // on one path queue separately.
    juce::String routeKey (const juce::String& method, const juce::String& path)
    {
        return method + " " + path;
    }

    // Only an IPv4 socket whose local and peer ports both match counts; for a descriptor that is
    // not a socket getsockname fails, so it is skipped.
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
                // Entries such as "." parse as 0 and are skipped by the fd > 2 check, which also
                // leaves standard input, output and error alone.
                const int fd = atoi (entry->d_name);
                if (fd > 2 && sameLocalAndPeerPort (fd, request.local_port, request.remote_port))
                    shutdown (fd, SHUT_RDWR);
            }
            closedir (dir);
        }
    }

    // A vendor answer, delivered at once.
    FakeResponse delivered (VendorReply reply)
    {
        FakeResponse response;
        // Assigning through the base reference copies only the VendorReply part, so delay, drop
        // and byProtocol keep their defaults.
        static_cast<VendorReply&> (response) = std::move (reply);
        return response;
    }
} // namespace

//==============================================================================
FakeResponse FakeResponse::json (int status, const juce::var& body)
{
    return delivered (VendorReply::json (status, body));
}

FakeResponse FakeResponse::text (int status, const juce::String& body)
{
    return delivered (VendorReply::text (status, body));
}

FakeResponse FakeResponse::error (int status, const juce::String& code, const juce::String& message)
{
    return delivered (VendorReply::error (status, code, message));
}

FakeResponse FakeResponse::dropped()
{
    FakeResponse response;
    response.dropConnection = true;
    return response;
}

FakeResponse FakeResponse::protocol()
{
    FakeResponse response;
    response.byProtocol = true;
    return response;
}

FakeResponse FakeResponse::droppedAfterActing()
{
    auto response = protocol();
    response.dropConnection = true;
    return response;
}

// Each builder returns a modified copy, so one base response can be scripted several times with
// different headers or delays.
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
    VendorHttp::configure (*server, [this] (const httplib::Request& request, httplib::Response& response)
                           { handle (request, response); });

    // Binding to any port gives each server instance its own free loopback port, so servers in one
    // process do not collide.
    listeningPort = server->bind_to_any_port ("127.0.0.1");
    jassert (listeningPort > 0);
    if (listeningPort <= 0)
        return; // every request will then fail as a network error, which the test reports

    thread = std::thread ([this] { server->listen_after_bind(); });

    // stop() only reaches a server that is already running.
    for (int waited = 0; ! server->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

// stopped is set and waiters are woken first, so a handler held in waitFor returns at once instead
// of making stop and join wait out its delay.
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

// A count of zero or less queues nothing; copies are appended behind answers already queued for
// the route.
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
    vendor.setAccount (email, password);
}

void FakeVendorServer::setTokenLifetime (int seconds)
{
    vendor.setTokenLifetime (seconds);
}

void FakeVendorServer::expireAccessTokens()
{
    vendor.expireAccessTokens();
}

void FakeVendorServer::setProducts (const juce::var& products)
{
    vendor.setProducts (products);
}

void FakeVendorServer::setManifest (const juce::String& productId, const juce::var& manifest)
{
    vendor.setManifest (productId, manifest);
}

void FakeVendorServer::setGrant (const juce::String& productId, const juce::var& grant)
{
    vendor.setGrant (productId, grant);
}

void FakeVendorServer::setRelease (const juce::var& release)
{
    vendor.setRelease (release);
}

void FakeVendorServer::setReleaseGrant (const juce::var& grant)
{
    vendor.setReleaseGrant (grant);
}

void FakeVendorServer::serveFile (const juce::String& path, const juce::MemoryBlock& bytes,
                                  const juce::String& contentType)
{
    vendor.serveFile (path, bytes, contentType);
}

juce::var FakeVendorServer::servePackage (const juce::String& filename, const juce::MemoryBlock& bytes,
                                          const juce::String& version)
{
    return vendor.servePackage (origin(), filename, bytes, version);
}

// Returns a copy taken under the lock, so requestsTo and count work on a snapshot while the server
// thread keeps logging.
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
    return vendor.issuedTokens();
}

//==============================================================================
void FakeVendorServer::handle (const httplib::Request& request, httplib::Response& response)
{
    RecordedRequest received;
    received.receivedAtMs = juce::Time::getMillisecondCounterHiRes();
    static_cast<VendorRequest&> (received) = VendorHttp::requestFrom (request);
    received.clientPort = request.remote_port;

    const auto reply = answer (received);
    // A dropped answer is logged with status 0 even when the vendor acted on it and produced a
    // status.
    received.status = reply.dropConnection ? 0 : reply.status;
    received.responseBody = reply.body;

    {
        // The request is logged before the delay, so a test can see it arrive while its answer is
        // still being held back.
        const std::lock_guard<std::mutex> guard (lock);
        log.push_back (received);
    }

    waitFor (reply.delayMs);

    if (reply.dropConnection)
    {
        hangUp (request);
        return;
    }

    VendorHttp::write (reply, response);
}

void FakeVendorServer::waitFor (int milliseconds)
{
    if (milliseconds <= 0)
        return;
    std::unique_lock<std::mutex> guard (lock);
    stopping.wait_for (guard, std::chrono::milliseconds (milliseconds), [this] { return stopped; });
}

// Takes the front of the route's queue under the lock, so two requests never get the same scripted
// answer. A plain scripted answer is returned as it is. For protocol(), the vendor handles the
// request, and only the delay and drop are carried onto its answer. With droppedAfterActing, for
// example, a sign-in issues tokens and the connection then closes.
FakeResponse FakeVendorServer::answer (const RecordedRequest& request)
{
    std::optional<FakeResponse> scripted;
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto found = scripts.find (routeKey (request.method, request.pathWithoutQuery()));
        if (found != scripts.end() && ! found->second.empty())
        {
            scripted = found->second.front();
            found->second.erase (found->second.begin());
        }
    }
    if (scripted && ! scripted->byProtocol)
        return *scripted;

    auto reply = delivered (vendor.answer (request));
    if (scripted)
    {
        reply.delayMs = scripted->delayMs;
        reply.dropConnection = scripted->dropConnection;
    }
    return reply;
}

} // namespace vsk::test
