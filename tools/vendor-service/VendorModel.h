#pragma once

#include "VendorReply.h"
#include "VendorRequest.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace vsk
{

// The vendor's API as the manager sees it, without any transport: one request in, one answer
// out. The tests' in-process fake vendor and the local demo service both answer through it, so
// the protocol exists once.
//
// Sign-in issues an access token with an expiry and a refresh token; a renewal rotates the
// refresh token (a used one is refused as "refresh_reused"); sign-out revokes the session;
// authorised routes answer 401 for a missing ("unauthenticated"), unknown or expired
// ("token_expired") access token. The product listing, manifests, grants and the manager's
// release are whatever the owner put in. Routes are matched by method and path without query,
// in the server's own terms ("/api/v2/auth/login"). Every answer carries an X-Request-Id
// ("req-1", "req-2", ...). Callable from any thread.
class VendorModel
{
public:
    static constexpr const char* apiRoot = "/api/v2";

    // A package handed out through grants of its own: each grant request gets a fresh token
    // that opens the package's download path for a limited time.
    struct Package
    {
        juce::String filename; // one file name, also the last part of its download path
        juce::String version;
        juce::MemoryBlock bytes;
        juce::var signatureInfo; // the grant's "signature_info"; void for none
    };

    // A grant's link works for this long. However many grants clients ask for, a session (the
    // access token a request carries, whatever it is) holds its latest maxGrantsPerSession, and
    // all of them together no more than maxGrants: past either bound the oldest gives way.
    static constexpr int grantLifetimeSeconds = 15 * 60;
    static constexpr int maxGrantsPerSession = 8;
    static constexpr int maxGrants = 8192;

    // A session ends when its access token has expired and its refresh token is spent or has
    // expired too. However fast clients sign in, no more sessions than this are held: past it
    // the oldest is dropped, as if signed out.
    static constexpr int refreshLifetimeSeconds = 30 * 24 * 3600;
    static constexpr int maxSessions = 1000;

    VendorModel() = default;

    // The account that sign-in accepts (default "customer@example.com" / "correct horse 1").
    void setAccount (const juce::String& email, const juce::String& password,
                     const juce::String& displayName = "Test Customer");
    // "expires_in" of the access tokens issued from now on (default 900 seconds).
    void setTokenLifetime (int seconds);
    // Makes every access token issued so far stale, so the next authorised request gets 401.
    void expireAccessTokens();
    // Makes every download grant issued so far stale, as if its lifetime had passed.
    void expireDownloadGrants();

    // The listing's "products" member, a manifest per product id, a fixed grant per product id,
    // the manager's latest release and a fixed grant for it. A product or release without
    // either a fixed grant or an offered package answers 404.
    void setProducts (const juce::var& products);
    void setManifest (const juce::String& productId, const juce::var& manifest);
    void setGrant (const juce::String& productId, const juce::var& grant);
    void setRelease (const juce::var& release);
    void setReleaseGrant (const juce::var& grant);

    // Serves bytes at a path for GET, to anyone (an image, a test's package).
    void serveFile (const juce::String& path, const juce::MemoryBlock& bytes, const juce::String& contentType);
    // serveFile at "/files/<filename>" below origin, and a grant for it: url, token, filename,
    // version, sha256, size, expires_at.
    juce::var servePackage (const juce::String& origin, const juce::String& filename,
                            const juce::MemoryBlock& bytes, const juce::String& version);

    // Offers a product's package in one version; grants without a version get the version
    // offered last. Fixed grants (setGrant, setReleaseGrant) win over offers.
    void offerPackage (const juce::String& productId, const Package& package);
    void offerReleasePackage (const Package& package);
    // The download path of an offered package, without its token.
    static juce::String packagePath (const juce::String& filename);

    VendorReply answer (const VendorRequest& request);

    // The access and refresh tokens handed out so far, the latest 2 * maxSessions of them.
    juce::StringArray issuedTokens() const;
    // How many download grants are held, expired ones not yet dropped included.
    size_t downloadGrantsHeld() const;

private:
    struct Session
    {
        juce::String accessToken;
        juce::String refreshToken;
        juce::int64 accessExpiresAtMs = 0;
        juce::int64 refreshExpiresAtMs = 0;
    };

    struct ServedFile
    {
        juce::MemoryBlock bytes;
        juce::String contentType;
    };

    struct OfferedPackage
    {
        Package package;
        juce::String sha256; // worked out once: packages may be large
    };

    struct DownloadToken
    {
        juce::String token;
        juce::String filename;
        juce::String owner; // the access token of the request that asked for it
        juce::int64 expiresAtMs = 0;
    };

    VendorReply answerLocked (const VendorRequest& request);
    VendorReply answerPackageDownload (const VendorRequest& request);
    VendorReply grantFor (const OfferedPackage& offered, const juce::String& owner);
    bool authorised (const VendorRequest& request) const;
    juce::var issueSession();

    mutable std::mutex lock;

    juce::String accountEmail { "customer@example.com" };
    juce::String accountPassword { "correct horse 1" };
    juce::String accountName { "Test Customer" };
    int tokenLifetimeSeconds = 900;
    std::vector<Session> sessions; // oldest first
    std::set<juce::String> usedRefreshTokens;
    std::deque<juce::String> usedRefreshOrder; // oldest first, to forget the oldest
    juce::StringArray tokensIssued;
    int requestCounter = 0;

    juce::var products { juce::Array<juce::var>() };
    std::map<juce::String, juce::var> manifests;
    std::map<juce::String, juce::var> grants;
    juce::var release;
    juce::var releaseGrant;
    std::map<juce::String, ServedFile> files;

    std::map<juce::String, OfferedPackage> packages;             // by file name
    std::map<juce::String, juce::StringArray> offeredVersions;    // product id -> file names, oldest first
    juce::String releasePackage;                                  // file name
    std::deque<DownloadToken> downloadTokens; // oldest first; all live equally long, so they expire in order

    JUCE_DECLARE_NON_COPYABLE (VendorModel)
};

} // namespace vsk
