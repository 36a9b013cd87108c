#pragma once

#include "VendorModel.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httplib
{
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace vsk::test
{

// One scripted answer of the fake server: a vendor answer, plus how the fake delivers it.
struct FakeResponse : VendorReply
{
    int delayMs = 0;                   // wait this long before answering
    bool dropConnection = false;       // close the connection without any answer
    bool byProtocol = false;           // the vendor's own answer, as without a script

    static FakeResponse json (int status, const juce::var& body);
    static FakeResponse text (int status, const juce::String& body);
    // {"error": {"code": ..., "message": ...}}, the vendor's error record.
    static FakeResponse error (int status, const juce::String& code, const juce::String& message);
    static FakeResponse dropped();
    // The vendor's own answer, acted on at once (a sign-in, a rotation, a grant), to be held
    // back with withDelay or lost with droppedAfterActing.
    static FakeResponse protocol();
    // The vendor does what the request asks, and then the connection closes before the answer:
    // the client cannot tell this from dropped().
    static FakeResponse droppedAfterActing();

    FakeResponse withHeader (const juce::String& name, const juce::String& value) const;
    FakeResponse withDelay (int milliseconds) const;
};

// One request as the server received it, with what it answered.
struct RecordedRequest : VendorRequest
{
    int status = 0;                    // the answer's status; 0 when the connection was dropped
    juce::String responseBody;
    double receivedAtMs = 0;           // juce::Time::getMillisecondCounterHiRes when it arrived
    int clientPort = 0;                // requests with the same one came on the same connection
};

// An in-process stand-in for the vendor's API: plain HTTP on 127.0.0.1 with a port of its
// own, served from a thread of its own.
//
// Without a script it speaks the vendor's protocol (VendorModel, shared with the demo vendor
// service): sign-in issues an access token with an expiry and a refresh token, a renewal
// rotates the refresh token (a used one is refused as "refresh_reused"), authorised routes
// answer 401 for an unknown or expired access token, and the product listing, manifests,
// download grants, the manager's release and its grant are whatever the test put in. Routes
// are matched by method and path without query, in the server's own terms
// ("/api/v2/auth/login"). A scripted answer for a route is used once, in the order queued,
// before the protocol takes over again.
//
// Protocol answers carry an X-Request-Id ("req-1", "req-2", ...); scripted answers carry only
// the headers they were given. Every request is logged, scripted or not, with the status and
// body of its answer, for tests to assert on.
//
//     FakeVendorServer server;
//     ScopedEnv base ("VESK_API_BASE", server.baseUrl());
//     server.script ("GET", "/api/v2/license-manager/latest", FakeResponse::error (503, "busy", "Busy"));
//     ... // the client under test makes its requests
//     EXPECT_EQ (server.count ("GET", "/api/v2/license-manager/latest"), 2);
class FakeVendorServer
{
public:
    static constexpr const char* apiRoot = VendorModel::apiRoot;

    FakeVendorServer();
    ~FakeVendorServer();

    int port() const { return listeningPort; }
    juce::String origin() const;  // "http://127.0.0.1:PORT"
    juce::String baseUrl() const; // origin() + "/api/v2", for VESK_API_BASE

    // Queues `times` copies of an answer for method and path (path without query).
    void script (const juce::String& method, const juce::String& path, const FakeResponse& response, int times = 1);

    // The account that sign-in accepts (default "customer@example.com" / "correct horse 1").
    void setAccount (const juce::String& email, const juce::String& password);
    // "expires_in" of the access tokens issued from now on (default 900 seconds).
    void setTokenLifetime (int seconds);
    // Makes every access token issued so far stale, so the next authorised request gets 401.
    void expireAccessTokens();

    // The listing's "products" member, a manifest per product id, a grant per product id, the
    // manager's latest release and its grant. A product or release not set answers 404.
    void setProducts (const juce::var& products);
    void setManifest (const juce::String& productId, const juce::var& manifest);
    void setGrant (const juce::String& productId, const juce::var& grant);
    void setRelease (const juce::var& release);
    void setReleaseGrant (const juce::var& grant);

    // Serves bytes at a path for GET (a package, an image) and returns a download grant for
    // them: url, token, filename, version, sha256, size, expires_at.
    juce::var servePackage (const juce::String& filename, const juce::MemoryBlock& bytes, const juce::String& version);
    void serveFile (const juce::String& path, const juce::MemoryBlock& bytes, const juce::String& contentType);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo (const juce::String& method, const juce::String& path) const;
    int count (const juce::String& method, const juce::String& path) const;
    void clearRequests();

    // Every access and refresh token handed out so far.
    juce::StringArray issuedTokens() const;

private:
    void handle (const httplib::Request& request, httplib::Response& response);
    FakeResponse answer (const RecordedRequest& request);
    void waitFor (int milliseconds);

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int listeningPort = 0;

    mutable std::mutex lock;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<juce::String, std::vector<FakeResponse>> scripts;
    std::vector<RecordedRequest> log;

    VendorModel vendor;

    JUCE_DECLARE_NON_COPYABLE (FakeVendorServer)
};

} // namespace vsk::test
