#include "Catalog.h"
#include "InstallManager.h"
#include "SelfUpdate.h"
#include "StandInState.h"
#include "VendorModel.h"

#include "support/VendorServiceProcess.h"

#include <juce_cryptography/juce_cryptography.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>

using namespace vsk;
using namespace vsk::test;
using Operation = InstallManager::Operation;

namespace
{
// The demo account, as the README and the service's first lines give it.
const juce::String demoEmail = "demo@vesk-audio.example";
const juce::String demoPassword = "vesk-demo";

std::optional<Catalog::Entry> entryOf (const Catalog& catalog, const juce::String& productId)
{
    for (const auto& entry : catalog.getEntries())
        if (entry.license.productId == productId)
            return entry;
    return std::nullopt;
}

// As the window starts one: with the account's products as the catalogue knows them.
InstallManager::Outcome perform (InstallManager& installs, const Catalog& catalog, Operation op, const Catalog::Entry& entry)
{
    std::optional<InstallManager::Outcome> outcome;
    installs.start (op, entry, catalog.productIds(), {}, [&outcome] (InstallManager::Outcome o) { outcome = o; });
    EXPECT_TRUE (pumpUntil ([&] { return outcome.has_value(); }, 60000));
    return outcome.value_or (InstallManager::Outcome {});
}

// The receipts whose ids start with prefix, each with its version.
juce::StringArray receiptsOf (const standin::StandInState& state, const juce::String& prefix)
{
    juce::StringArray ids;
    for (const auto& receipt : state.receipts())
        if (receipt.id.startsWith (prefix))
            ids.add (receipt.id + " " + receipt.version);
    return ids;
}

// An empty file at a path given as bytes, which need not be UTF-8.
bool makeFileNamed (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && ::close (fd) == 0;
}

// One raw TCP connection to the service, for clients that no HTTP library would make.
struct RawConnection
{
    explicit RawConnection (int port) : fd (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        connected = fd >= 0 && connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    }
    ~RawConnection() { if (fd >= 0) close (fd); }

    // Whatever the service lets through; it may hang up half way.
    void send (const std::string& bytes)
    {
        for (size_t sent = 0; sent < bytes.size();)
        {
            const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += (size_t) n;
        }
    }

    // The status of the first answer; 0 when the service hung up without one or said nothing
    // within the time.
    int status (int timeoutMs)
    {
        std::string received;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (received.find ("\r\n") == std::string::npos && juce::Time::getMillisecondCounter() < deadline)
            if (! receiveInto (received))
                break;
        return received.rfind ("HTTP/1.1 ", 0) == 0 ? std::atoi (received.c_str() + 9) : 0;
    }

    // The statuses of the next count answers, in the order they came; fewer when the service
    // hung up or the time ran out first. Interim answers (1xx) are passed over.
    std::vector<int> statuses (size_t count, int timeoutMs)
    {
        std::vector<int> found;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (found.size() < count && juce::Time::getMillisecondCounter() < deadline)
        {
            // Every whole answer at the front of what came in so far.
            for (;;)
            {
                const auto headEnd = unread.find ("\r\n\r\n");
                if (headEnd == std::string::npos || unread.rfind ("HTTP/1.1 ", 0) != 0)
                    break;
                const auto head = juce::String (unread.substr (0, headEnd)).toLowerCase();
                const auto length = (size_t) head.fromFirstOccurrenceOf ("\r\ncontent-length:", false, false)
                                        .upToFirstOccurrenceOf ("\r\n", false, false).trim().getLargeIntValue();
                if (unread.size() < headEnd + 4 + length)
                    break;
                const auto status = std::atoi (unread.c_str() + 9);
                unread.erase (0, headEnd + 4 + length);
                if (status >= 200)
                    found.push_back (status);
            }
            if (found.size() >= count || ! receiveInto (unread))
                break;
        }
        return found;
    }

    // Appends what arrives within 100 ms; false once the service has hung up.
    bool receiveInto (std::string& received)
    {
        pollfd entry { fd, POLLIN, 0 };
        if (poll (&entry, 1, 100) <= 0)
            return true;
        char chunk[4096];
        const auto n = recv (fd, chunk, sizeof (chunk), 0);
        if (n <= 0)
            return false;
        received.append (chunk, (size_t) n);
        return true;
    }

    // Whether the service has hung up (reading ends), waiting up to the time for it.
    bool hungUp (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            pollfd entry { fd, POLLIN, 0 };
            if (poll (&entry, 1, 100) <= 0)
                continue;
            char chunk[4096];
            if (recv (fd, chunk, sizeof (chunk), MSG_DONTWAIT) <= 0)
                return true;
        }
        return false;
    }

    int fd;
    bool connected = false;
    std::string unread; // received, not yet taken by statuses()
};
} // namespace

// The core against the demo service in a process of its own, as scripts/run starts it: the
// demo account signs in, sees its products, installs, updates and uninstalls through the
// stand-ins, is refused the package whose signer nobody trusts, and finds the manager's update.
TEST (VendorServiceTest, TheCoreManagesTheDemoAccountsProductsEndToEnd)
{
    TempHome home;
    // Shorter than the client's 30 s early-renewal margin: every authorised request renews first.
    VendorServiceProcess service ({ "--token-lifetime", "5" });
    ASSERT_TRUE (service.isReady()) << service.output();
    const auto root = service.standInRoot();
    ASSERT_TRUE (root.isAChildOf (service.scratch())) << root.getFullPathName();

    ScopedEnv apiBase ("VESK_API_BASE", service.apiBase());
    ScopedEnv standInRoot (standin::stateFolderVariable, root.getFullPathName());
    const standin::StandInState state (root);
    TempDir logs, cache;
    Settings settings;
    Log log { logs.path(), "vsk.log" };
    ApiClient api { settings, log };
    Catalog catalog { api, log, cache.path() };
    InstallManager installs { api, catalog, settings, log };
    SelfUpdate selfUpdate { api, log };

    const auto refused = api.login (demoEmail, "not the password", false);
    EXPECT_EQ (refused.status, 401);
    EXPECT_EQ (refused.error().code, "invalid_credentials");
    ASSERT_TRUE (api.login ("  Demo@Vesk-Audio.example ", demoPassword, false).succeeded()) << service.output();

    std::optional<bool> refreshed;
    catalog.refresh ([&refreshed] (bool ok, const juce::String&) { refreshed = ok; });
    ASSERT_TRUE (pumpUntil ([&] { return refreshed.has_value(); }, 30000));
    ASSERT_TRUE (*refreshed) << service.output();

    const auto entries = catalog.getEntries();
    ASSERT_EQ (entries.size(), 8);
    int pictures = 0;
    for (const auto& entry : entries)
    {
        SCOPED_TRACE (entry.license.productId);
        EXPECT_TRUE (entry.manifest.valid);
        EXPECT_FALSE (entry.manifest.versions.isEmpty());
        EXPECT_FALSE (entry.manifest.uninstallMacos.forgetPkgIds.isEmpty());
        if (entry.imageFile != juce::File())
        {
            EXPECT_TRUE (juce::ImageFileFormat::loadFrom (entry.imageFile).isValid());
            ++pictures;
        }
    }
    EXPECT_EQ (pictures, 7);
    EXPECT_EQ (entryOf (catalog, "com.vesk.fjord")->imageFile, juce::File()) << "one product shows its initials";

    // First use left one product installed in its older version.
    const auto aurora = *entryOf (catalog, "com.vesk.aurora");
    EXPECT_EQ (aurora.installed.version, "2.2.0");
    EXPECT_TRUE (aurora.updateAvailable());

    const auto basalt = *entryOf (catalog, "com.vesk.basalt");
    EXPECT_FALSE (basalt.installed.installed);
    const auto installed = perform (installs, catalog, Operation::Install, basalt);
    EXPECT_TRUE (installed.ok) << installed.message << "\n" << (logs / "vsk.log").loadFileAsString();
    EXPECT_EQ (installed.message, "Installation complete. Basalt Compressor is installed (version 1.4.0).");
    EXPECT_TRUE (root.getChildFile ("volume/Library/Audio/Plug-Ins/VST3/Basalt Compressor.vst3").isDirectory());
    EXPECT_EQ (receiptsOf (state, "com.vesk.basalt.").size(), 3);

    const auto updated = perform (installs, catalog, Operation::Update, aurora);
    EXPECT_TRUE (updated.ok) << updated.message;
    EXPECT_EQ (updated.message, "Update complete. Aurora Reverb is now version 2.3.1.");

    // Removal runs rm -rf through the stand-ins: only ever inside this test's scratch folder.
    ASSERT_TRUE (root.getChildFile ("volume").isAChildOf (service.scratch()));
    const auto presets = root.getChildFile ("volume/Library/Application Support/Vesk Audio/Basalt Compressor/Factory Presets");
    ASSERT_TRUE (presets.isDirectory());
    const auto removed = perform (installs, catalog, Operation::Uninstall, basalt);
    EXPECT_TRUE (removed.ok) << removed.message;
    EXPECT_EQ (removed.message, "Basalt Compressor has been uninstalled.");
    EXPECT_FALSE (root.getChildFile ("volume/Library/Audio/Plug-Ins/VST3/Basalt Compressor.vst3").exists());
    EXPECT_FALSE (presets.exists());
    EXPECT_TRUE (receiptsOf (state, "com.vesk.basalt.").isEmpty());

    const auto untrusted = perform (installs, catalog, Operation::Install, *entryOf (catalog, "com.vesk.harbor"));
    EXPECT_FALSE (untrusted.ok);
    EXPECT_EQ (untrusted.message, "Installer verification failed.");
    EXPECT_TRUE ((logs / "vsk.log").loadFileAsString().contains (
        "[install] signature: pkgutil: the package is not signed or the signature is invalid"));
    EXPECT_FALSE (Settings::downloadsDirectory().getChildFile ("HarborTape-0.9.5.pkg").exists()) << "deleted at once";
    EXPECT_TRUE (receiptsOf (state, "com.vesk.harbor.").isEmpty()) << "never installed";

    std::optional<SelfUpdate::State> checked;
    selfUpdate.check ([&checked] (SelfUpdate::State s) { checked = s; });
    ASSERT_TRUE (pumpUntil ([&] { return checked.has_value(); }, 30000));
    EXPECT_TRUE (checked->updateAvailable) << checked->error;
    EXPECT_EQ (checked->release.version, "1.1.0");

    std::optional<std::pair<bool, juce::String>> updatedManager;
    selfUpdate.downloadAndInstall ({}, [&updatedManager] (bool ok, const juce::String& message) { updatedManager = { ok, message }; });
    ASSERT_TRUE (pumpUntil ([&] { return updatedManager.has_value(); }, 30000));
    EXPECT_TRUE (updatedManager->first) << updatedManager->second;
    EXPECT_EQ (receiptsOf (state, "com.vesk.licensemanager"), juce::StringArray { "com.vesk.licensemanager 1.1.0" });

    const auto serviceLog = service.output();
    EXPECT_TRUE (serviceLog.contains ("POST /api/v2/auth/refresh -> 200")) << "tokens were renewed";
    EXPECT_FALSE (serviceLog.contains (api.getTokens().accessToken)) << "the log holds no token";
    EXPECT_FALSE (serviceLog.contains ("?token=")) << "nor a download link's token";
    EXPECT_EQ (service.stop(), 0) << serviceLog;
}

// Whatever a client sends, the service answers with the vendor's error shape and a 4xx status,
// and goes on serving.
TEST (VendorServiceTest, BadInputGetsAClean4xxAndTheServiceKeepsServing)
{
    VendorServiceProcess service ({ "--token-lifetime", "2" });
    ASSERT_TRUE (service.isReady()) << service.output();

    httplib::Client client ("127.0.0.1", service.port());
    const std::string api = "/api/v2";
    const std::string json = "application/json";

    const auto signIn = [&]
    {
        const auto body = "{\"email\": \"" + demoEmail.toStdString() + "\", \"password\": \"" + demoPassword.toStdString() + "\"}";
        const auto response = client.Post ((api + "/auth/login").c_str(), body, json.c_str());
        const auto tokens = response ? juce::JSON::parse (juce::String (response->body)) : juce::var();
        return std::pair<std::string, std::string> { tokens["access_token"].toString().toStdString(),
                                                     tokens["refresh_token"].toString().toStdString() };
    };

    // A token that has run out: its service gives tokens two seconds.
    const auto expiredToken = signIn().first;
    const auto expiredSince = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto r = client.Get ((api + "/account/products?machine_id=m").c_str(), { { "Authorization", "Bearer " + expiredToken } });
        if (r && r->status == 401)
            return true;
        juce::Thread::sleep (50);
        return false;
    }, 10000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - expiredSince, 1000u);

    // A token whose session was signed out.
    const auto [revokedToken, revokedRefresh] = signIn();
    const auto logout = client.Post ((api + "/auth/logout").c_str(), { { "Authorization", "Bearer " + revokedToken } },
                                     "{\"refresh_token\": \"" + revokedRefresh + "\"}", json.c_str());
    ASSERT_TRUE (logout && logout->status == 200);

    enum class Token { none, valid, expired, revoked };
    struct Case
    {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        Token token;
        int status;
        const char* code; // the error object's code; empty: a validation answer ("detail")
    };

    const std::string grant = "{\"product_id\": \"com.vesk.nothing\", \"license_id\": \"L\", \"machine_id\": \"m\", "
                              "\"platform\": \"macos\", \"arch\": \"x64\"}";
    const Case cases[] = {
        { "malformed JSON", "POST", api + "/auth/login", "{\"email\": ", Token::none, 400, "invalid_json" },
        { "JSON that is not an object", "POST", api + "/auth/login", "[1, 2]", Token::none, 400, "invalid_json" },
        { "JSON nested past any stack", "POST", api + "/auth/login", std::string (60000, '['), Token::none, 400, "invalid_json" },
        { "sign-in without a password", "POST", api + "/auth/login", "{\"email\": \"a@b.c\"}", Token::none, 422, "" },
        { "wrong password", "POST", api + "/auth/login", "{\"email\": \"demo@vesk-audio.example\", \"password\": \"x\"}", Token::none, 401, "invalid_credentials" },
        { "unknown refresh token", "POST", api + "/auth/refresh", "{\"refresh_token\": \"rt-nope\"}", Token::none, 401, "unauthenticated" },
        { "missing token", "GET", api + "/account/products?machine_id=m", "", Token::none, 401, "unauthenticated" },
        { "expired token", "GET", api + "/account/products?machine_id=m", "", Token::expired, 401, "token_expired" },
        { "signed-out token", "GET", api + "/account/products?machine_id=m", "", Token::revoked, 401, "token_expired" },
        { "unknown product", "GET", api + "/products/com.vesk.nothing", "", Token::valid, 404, "product_not_found" },
        { "grant for an unknown product", "POST", api + "/downloads/request", grant, Token::valid, 404, "installer_not_found" },
        { "escaped path traversal", "GET", api + "/packages/..%2F..%2F..%2Fetc%2Fpasswd", "", Token::none, 400, "invalid_filename" },
        { "plain path traversal", "GET", api + "/packages/../../../etc/passwd", "", Token::none, 400, "invalid_filename" },
        { "package name of dots", "GET", api + "/packages/..?token=x", "", Token::none, 400, "invalid_filename" },
        { "package without a grant", "GET", api + "/packages/AuroraReverb-2.3.1.pkg?token=dl-forged", "", Token::none, 403, "download_expired" },
        { "unknown path", "GET", api + "/nowhere", "", Token::none, 404, "not_found" },
        { "huge body", "POST", api + "/auth/login", std::string (2 * 1024 * 1024, 'x'), Token::none, 413, "payload_too_large" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        httplib::Headers headers;
        if (c.token != Token::none)
            headers.insert ({ "Authorization", "Bearer " + (c.token == Token::valid ? signIn().first
                                                            : c.token == Token::expired ? expiredToken : revokedToken) });

        const auto response = std::string (c.method) == "GET" ? client.Get (c.path.c_str(), headers)
                                                               : client.Post (c.path.c_str(), headers, c.body, json.c_str());
        ASSERT_TRUE (response) << httplib::to_string (response.error()) << "\n" << service.output();
        EXPECT_EQ (response->status, c.status) << response->body;
        const auto body = juce::JSON::parse (juce::String (response->body));
        if (juce::String (c.code).isEmpty())
            EXPECT_TRUE (body["detail"].isArray()) << response->body;
        else
            EXPECT_EQ (body["error"]["code"].toString(), c.code) << response->body;

        const auto alive = client.Get ((api + "/license-manager/latest?platform=macos&arch=x64").c_str());
        ASSERT_TRUE (alive && alive->status == 200) << "the service stopped answering\n" << service.output();
    }

    EXPECT_TRUE (service.isRunning());
    EXPECT_EQ (service.stop(), 0) << service.output();
}

// A request's target and headers must be text. One that holds bytes that are no valid UTF-8
// is answered 400 with the vendor's error shape, and the service goes on serving.
TEST (VendorServiceTest, ATargetOrHeaderThatIsNoUtf8GetsA400AndTheServiceKeepsServing)
{
    VendorServiceProcess service;
    ASSERT_TRUE (service.isReady()) << service.output();

    const std::string tail (200, 'B');
    const std::pair<const char*, std::string> forms[] = {
        { "a lead byte before a letter", "x\xc0" + tail },
        { "an overlong NUL", "x\xc0\x80" + tail },
        { "a sequence cut at the end", "x" + tail + "\xe2\x82" },
    };
    const std::string latest = "/api/v2/license-manager/latest?platform=macos&arch=x64";
    const auto request = [&latest] (const std::string& query, const std::string& header)
    {
        return "GET " + latest + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\nConnection: close\r\n\r\n";
    };

    for (const auto& [label, bytes] : forms)
    {
        const std::pair<const char*, std::string> places[] = {
            { "in the target", request ("&note=" + bytes, "X-Note: 1") },
            { "in a header's name", request ("", "X-" + bytes + ": 1") },
            { "in a header's value", request ("", "X-Note: " + bytes) },
        };
        for (const auto& [place, text] : places)
        {
            SCOPED_TRACE (std::string (label) + " " + place);
            RawConnection connection (service.port());
            ASSERT_TRUE (connection.connected);
            connection.send (text);
            // The whole answer: the service hangs up after it.
            std::string received;
            const auto deadline = juce::Time::getMillisecondCounter() + 30000;
            while (juce::Time::getMillisecondCounter() < deadline && connection.receiveInto (received)) {}
            EXPECT_EQ (received.rfind ("HTTP/1.1 400 ", 0), 0u) << received;
            EXPECT_NE (received.find ("\"bad_request\""), std::string::npos) << received;

            httplib::Client client ("127.0.0.1", service.port());
            const auto alive = client.Get (latest.c_str(), { { "X-Note", "caf\xc3\xa9" } });
            ASSERT_TRUE (alive && alive->status == 200) << "the service stopped answering\n" << service.output();
        }
    }
    EXPECT_TRUE (service.isRunning());
    EXPECT_EQ (service.stop(), 0) << service.output();
}

// The demo's state outlives the service; --fresh starts it over, but removes only a folder
// that the service made itself.
TEST (VendorServiceTest, TheDemoStateIsKeptAcrossRunsAndFreshStartsItOver)
{
    TempDir stateHome;
    juce::File root;
    {
        VendorServiceProcess first ({}, stateHome.path());
        ASSERT_TRUE (first.isReady()) << first.output();
        root = first.standInRoot();
    }
    ASSERT_TRUE (root.isAChildOf (stateHome.path())) << root.getFullPathName();
    standin::StandInState state (root);
    const juce::StringArray seeded { "com.vesk.aurora.component 2.2.0", "com.vesk.aurora.content 2.2.0", "com.vesk.aurora.vst3 2.2.0" };
    EXPECT_EQ (receiptsOf (state, ""), seeded);

    standin::Receipt later;
    later.id = "com.vesk.drift.vst3";
    later.version = "1.1.0";
    ASSERT_TRUE (state.putReceipt (later));
    const auto installedFile = root.getChildFile ("volume/Library/Audio/Plug-Ins/VST3/Drift Delay.vst3/Contents/Info.plist");
    ASSERT_TRUE (installedFile.create().wasOk());
    // Beside it a name that is no valid UTF-8: the state folder is walked by its names' bytes.
    const auto oddName = installedFile.getParentDirectory().getFullPathName().toStdString() + "/x\xc0" + std::string (200, 'B');
    ASSERT_TRUE (makeFileNamed (oddName));

    {
        VendorServiceProcess again ({}, stateHome.path());
        ASSERT_TRUE (again.isReady()) << again.output();
    }
    EXPECT_EQ (receiptsOf (state, "").size(), 4) << "kept, and the first-use install not repeated";
    EXPECT_TRUE (installedFile.existsAsFile());

    {
        VendorServiceProcess fresh ({ "--fresh" }, stateHome.path());
        ASSERT_TRUE (fresh.isReady()) << fresh.output();
    }
    EXPECT_EQ (receiptsOf (state, ""), seeded);
    EXPECT_FALSE (installedFile.exists());
    struct stat info {};
    EXPECT_NE (::lstat (oddName.c_str(), &info), 0);

    // A folder of that name that the service did not make is neither used nor removed.
    TempDir otherHome;
    const auto foreign = otherHome / "vesk-license-manager-demo/notes.txt";
    ASSERT_TRUE (foreign.create().wasOk());
    const auto foreignOddName = foreign.getParentDirectory().getFullPathName().toStdString() + "/x\xc0\x80" + std::string (200, 'B');
    ASSERT_TRUE (makeFileNamed (foreignOddName));
    VendorServiceProcess refused ({ "--fresh" }, otherHome.path());
    EXPECT_FALSE (refused.isReady());
    EXPECT_EQ (refused.stop(), 1);
    EXPECT_TRUE (refused.output().contains ("left alone")) << refused.output();
    EXPECT_TRUE (foreign.existsAsFile());
    EXPECT_EQ (::lstat (foreignOddName.c_str(), &info), 0);
}

// The knobs for watching the manager work: a delay before every answer and a cap on how fast
// packages flow, which still delivers every byte.
TEST (VendorServiceTest, LatencyAndTheDownloadRateSlowTheServiceDown)
{
    VendorServiceProcess service ({ "--latency", "300", "--download-rate", "1k" });
    ASSERT_TRUE (service.isReady()) << service.output();
    httplib::Client client ("127.0.0.1", service.port());

    const auto timed = [] (const std::function<httplib::Result()>& request, double& elapsedMs)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        auto result = request();
        elapsedMs = juce::Time::getMillisecondCounterHiRes() - started;
        return result;
    };

    double answerMs = 0;
    const auto release = timed ([&] { return client.Get ("/api/v2/license-manager/latest?platform=macos&arch=x64"); }, answerMs);
    ASSERT_TRUE (release && release->status == 200);
    EXPECT_GE (answerMs, 290.0);

    const auto grantResponse = client.Post ("/api/v2/license-manager/download", "{\"platform\": \"macos\", \"arch\": \"x64\"}",
                                            "application/json");
    ASSERT_TRUE (grantResponse && grantResponse->status == 200);
    const auto grant = DownloadGrant::fromJson (juce::JSON::parse (juce::String (grantResponse->body)));
    ASSERT_GT (grant.size, 1000);

    double downloadMs = 0;
    const auto package = timed ([&] { return client.Get (grant.url.toStdString()); }, downloadMs);
    ASSERT_TRUE (package && package->status == 200);
    EXPECT_EQ (juce::SHA256 (package->body.data(), package->body.size()).toHexString(), grant.sha256);
    // At 1 KiB/s the package takes size/1024 seconds, on top of the delay before the answer.
    EXPECT_GE (downloadMs, 300.0 + (double) grant.size * 1000.0 / 1024.0 * 0.9);
}

// A long list for measuring the manager: --products N makes the account own N products built
// like the demo's, each with a picture, a manifest the core accepts and a package it installs.
TEST (VendorServiceTest, ProductsOptionServesThatManyDemoShapedProducts)
{
    TempHome home;
    VendorServiceProcess service ({ "--products", "20" });
    ASSERT_TRUE (service.isReady()) << service.output();
    EXPECT_TRUE (service.output().contains ("20 products")) << service.output();

    ScopedEnv apiBase ("VESK_API_BASE", service.apiBase());
    ScopedEnv standInRoot (standin::stateFolderVariable, service.standInRoot().getFullPathName());
    TempDir logs, cache;
    Settings settings;
    Log log { logs.path(), "vsk.log" };
    ApiClient api { settings, log };
    Catalog catalog { api, log, cache.path() };
    InstallManager installs { api, catalog, settings, log };
    ASSERT_TRUE (api.login (demoEmail, demoPassword, false).succeeded()) << service.output();

    std::optional<bool> refreshed;
    catalog.refresh ([&refreshed] (bool ok, const juce::String&) { refreshed = ok; });
    ASSERT_TRUE (pumpUntil ([&] { return refreshed.has_value(); }, 60000));
    ASSERT_TRUE (*refreshed) << service.output();

    const auto entries = catalog.getEntries();
    ASSERT_EQ (entries.size(), 20);
    std::set<juce::String> ids, names;
    for (const auto& entry : entries)
    {
        SCOPED_TRACE (entry.license.productId);
        ids.insert (entry.license.productId);
        names.insert (entry.manifest.name);
        EXPECT_TRUE (entry.manifest.valid);
        EXPECT_FALSE (entry.manifest.versions.isEmpty());
        EXPECT_FALSE (entry.manifest.installMacos.markers.isEmpty());
        const auto picture = juce::ImageFileFormat::loadFrom (entry.imageFile);
        EXPECT_EQ (picture.getWidth(), 256);
        EXPECT_EQ (picture.getHeight(), 256);
    }
    EXPECT_EQ (ids.size(), 20u);
    EXPECT_EQ (names.size(), 20u);
    EXPECT_EQ (entryOf (catalog, "com.vesk.aurora")->installed.version, "2.2.0") << "the demo's first use, as without the option";

    const auto copy = entryOf (catalog, "com.vesk.basalt-3");
    ASSERT_TRUE (copy.has_value());
    EXPECT_EQ (copy->manifest.name, "Basalt Compressor 3");
    ASSERT_TRUE (service.standInRoot().isAChildOf (service.scratch()));
    const auto installed = perform (installs, catalog, Operation::Install, *copy);
    EXPECT_TRUE (installed.ok) << installed.message << "\n" << (logs / "vsk.log").loadFileAsString();
    EXPECT_EQ (receiptsOf (standin::StandInState (service.standInRoot()), "com.vesk.basalt-3.").size(), 3);
    EXPECT_EQ (service.stop(), 0) << service.output();
}

TEST (VendorServiceTest, ProductsOptionRefusesCountsOutOfRange)
{
    for (const auto* count : { "0", "1001", "-3", "many", "" })
    {
        SCOPED_TRACE (count);
        VendorServiceProcess service ({ "--products", count });
        EXPECT_FALSE (service.isReady());
        EXPECT_EQ (service.stop(), 2) << service.output();
    }
}

// However often a client signs in, the vendor holds a bounded number of sessions: past the
// bound the oldest session ends as if signed out, and the newer ones keep working.
TEST (VendorServiceTest, SessionsAreBoundedAndTheOldestGivesWay)
{
    VendorModel model;
    model.setAccount (demoEmail, demoPassword);

    const auto call = [&model] (const juce::String& method, const juce::String& path, const juce::String& token, const juce::String& body)
    {
        VendorRequest request;
        request.method = method;
        request.path = juce::String (VendorModel::apiRoot) + path;
        request.body = body;
        if (token.isNotEmpty())
            request.headers.set ("Authorization", "Bearer " + token);
        return model.answer (request);
    };
    const auto signIn = [&]
    {
        const auto reply = call ("POST", "/auth/login", {}, "{\"email\": \"" + demoEmail + "\", \"password\": \"" + demoPassword + "\"}");
        return juce::JSON::parse (reply.body);
    };
    const auto listStatus = [&] (const juce::var& session)
    { return call ("GET", "/account/products?machine_id=m", session["access_token"].toString(), {}).status; };
    const auto refreshStatus = [&] (const juce::var& session)
    { return call ("POST", "/auth/refresh", {}, "{\"refresh_token\": \"" + session["refresh_token"].toString() + "\"}").status; };

    const auto oldest = signIn();
    const auto second = signIn();
    for (int i = 2; i < VendorModel::maxSessions; ++i)
        signIn();
    EXPECT_EQ (listStatus (oldest), 200) << "still within the bound";

    const auto newest = signIn();
    EXPECT_EQ (listStatus (oldest), 401);
    EXPECT_EQ (refreshStatus (oldest), 401);
    EXPECT_EQ (listStatus (second), 200);
    EXPECT_EQ (listStatus (newest), 200);
    EXPECT_EQ (refreshStatus (newest), 200);
    EXPECT_LE (model.issuedTokens().size(), 2 * VendorModel::maxSessions);
}

// However many download grants clients ask for, the vendor holds a bounded number of them: a
// session keeps its latest few, expired ones go when the next is made, and past the overall
// bound the oldest gives way. A grant given way answers as an expired one.
TEST (VendorServiceTest, DownloadGrantsAreBoundedPerSessionAndOverall)
{
    VendorModel model;
    model.setAccount (demoEmail, demoPassword);
    VendorModel::Package package;
    package.filename = "Basalt-1.0.0.pkg";
    package.version = "1.0.0";
    package.bytes = juce::MemoryBlock ("package", 7);
    model.offerPackage ("com.vesk.basalt", package);
    model.offerReleasePackage (package);

    const juce::String api = VendorModel::apiRoot;
    const auto call = [&model] (const juce::String& method, const juce::String& path, const juce::String& token, const juce::String& body)
    {
        VendorRequest request;
        request.method = method;
        request.path = path;
        request.body = body;
        if (token.isNotEmpty())
            request.headers.set ("Authorization", "Bearer " + token);
        return model.answer (request);
    };
    const auto signedIn = call ("POST", api + "/auth/login", {}, "{\"email\": \"" + demoEmail + "\", \"password\": \"" + demoPassword + "\"}");
    const auto session = juce::JSON::parse (signedIn.body)["access_token"].toString();
    ASSERT_TRUE (session.isNotEmpty()) << signedIn.body;

    // The grants' links are paths below the API root, with their token.
    const auto grant = [&] (const juce::String& token)
    {
        const auto reply = call ("POST", api + "/downloads/request", token,
                                 "{\"product_id\": \"com.vesk.basalt\", \"license_id\": \"L\", \"machine_id\": \"m\", "
                                 "\"platform\": \"macos\", \"arch\": \"x64\"}");
        EXPECT_EQ (reply.status, 200) << reply.body;
        return juce::JSON::parse (reply.body)["url"].toString();
    };
    const auto releaseGrant = [&] (const juce::String& token)
    { return juce::JSON::parse (call ("POST", api + "/license-manager/download", token, "{\"platform\": \"macos\", \"arch\": \"x64\"}").body)["url"].toString(); };
    const auto opens = [&] (const juce::String& url) { return call ("GET", url, {}, {}).status == 200; };

    // Per session: the latest ones stay usable, the older ones give way.
    juce::StringArray urls;
    for (int i = 0; i < VendorModel::maxGrantsPerSession + 3; ++i)
        urls.add (grant (session));
    EXPECT_EQ (model.downloadGrantsHeld(), (size_t) VendorModel::maxGrantsPerSession);
    for (int i = 0; i < urls.size(); ++i)
        EXPECT_EQ (opens (urls[i]), i >= 3) << "grant " << i;

    // Expired grants go when the next one is made, not only when a download looks for one.
    model.expireDownloadGrants();
    const auto fresh = grant (session);
    EXPECT_EQ (model.downloadGrantsHeld(), 1u);
    EXPECT_TRUE (opens (fresh));
    EXPECT_FALSE (opens (urls[urls.size() - 1]));

    // Overall: grants for many sessions (here claimed by the tokens that come with them) stay
    // within the bound, the oldest making room.
    const auto first = releaseGrant ("claimed-0");
    for (int i = 1; i < VendorModel::maxGrants + 10; ++i)
        releaseGrant ("claimed-" + juce::String (i));
    EXPECT_EQ (model.downloadGrantsHeld(), (size_t) VendorModel::maxGrants);
    EXPECT_FALSE (opens (first));
    EXPECT_TRUE (opens (releaseGrant ("claimed-last")));
}

// A request head is bounded in lines and in bytes: one past either bound is refused, not read
// into memory whole, and the service goes on serving.
TEST (VendorServiceTest, RequestHeadsPastTheirBoundsAreRefused)
{
    VendorServiceProcess service;
    ASSERT_TRUE (service.isReady()) << service.output();

    const auto head = [] (int lines, int lineBytes)
    {
        std::string text = "GET /api/v2/license-manager/latest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < lines; ++i)
            text += "X-Filler-" + std::to_string (i) + ": " + std::string ((size_t) lineBytes, 'a') + "\r\n";
        return text + "\r\n";
    };

    struct Case
    {
        const char* name;
        std::string request;
        bool answered;
    };
    const Case cases[] = {
        { "a hundred header lines", head (99, 8), true },
        { "a hundred and one header lines", head (100, 8), false },
        { "a million header lines", head (1000000, 24), false },
        { "56 KiB of headers", head (7, 8000), true },
        { "72 KiB of headers in nine lines", head (9, 8000), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawConnection connection (service.port());
        ASSERT_TRUE (connection.connected);
        std::thread sender ([&] { connection.send (c.request); });
        const auto status = connection.status (30000);
        shutdown (connection.fd, SHUT_RDWR);
        sender.join();
        if (c.answered)
            EXPECT_EQ (status, 200);
        else
            EXPECT_NE (status, 200) << "a 400, or a hang-up before the answer";

        httplib::Client client ("127.0.0.1", service.port());
        const auto alive = client.Get ("/api/v2/license-manager/latest?platform=macos&arch=x64");
        ASSERT_TRUE (alive && alive->status == 200) << "the service stopped answering\n" << service.output();
    }
    EXPECT_EQ (service.stop(), 0) << service.output();
}

// Clients that connect and say nothing, or trickle their head a byte at a time, hold no one
// up: a plain request is answered while they hang, and a trickling head is cut off.
TEST (VendorServiceTest, SilentAndTricklingClientsDoNotStarveOthers)
{
    VendorServiceProcess service;
    ASSERT_TRUE (service.isReady()) << service.output();

    std::vector<std::unique_ptr<RawConnection>> silent, trickling;
    for (int i = 0; i < 300; ++i)
        silent.push_back (std::make_unique<RawConnection> (service.port()));
    for (int i = 0; i < 16; ++i)
    {
        trickling.push_back (std::make_unique<RawConnection> (service.port()));
        trickling.back()->send ("GET /api/v2/license-manager/latest HTTP/1.1\r\nX-Slow: ");
    }

    std::atomic<bool> done { false };
    std::thread trickle ([&]
    {
        while (! done)
        {
            for (auto& connection : trickling)
                connection->send ("a");
            juce::Thread::sleep (250);
        }
    });

    httplib::Client client ("127.0.0.1", service.port());
    client.set_connection_timeout (10);
    client.set_read_timeout (20);
    const auto answer = client.Get ("/api/v2/license-manager/latest?platform=macos&arch=x64");
    EXPECT_TRUE (answer && answer->status == 200) << (answer ? std::to_string (answer->status) : httplib::to_string (answer.error()));

    int cutOff = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    for (auto& connection : trickling)
        cutOff += connection->hungUp ((int) (deadline - juce::jmin (deadline, juce::Time::getMillisecondCounter()))) ? 1 : 0;
    done = true;
    trickle.join();
    EXPECT_EQ (cutOff, (int) trickling.size()) << "a head that never ends is not waited for";
    EXPECT_EQ (service.stop(), 0) << service.output();
}

// A client may send its next requests without waiting for the answers (HTTP/1.1 pipelining):
// each request gets its answer, in the order they were sent, also behind one with a body.
TEST (VendorServiceTest, RequestsSentInOneWriteAreEachAnsweredInOrder)
{
    VendorServiceProcess service;
    ASSERT_TRUE (service.isReady()) << service.output();

    const std::string latest = "GET /api/v2/license-manager/latest?platform=macos&arch=x64 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string nowhere = "GET /api/v2/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto post = [] (const std::string& path, const std::string& body)
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
               + std::to_string (body.size()) + "\r\n\r\n" + body;
    };
    const auto reset = post ("/api/v2/auth/password-reset", "{\"email\": \"a@b.c\"}");
    const auto wrongPassword = post ("/api/v2/auth/login", "{\"email\": \"a@b.c\", \"password\": \"x\"}");
    const auto largeBody = post ("/api/v2/auth/login", "{\"email\": \"a@b.c\", \"password\": \"x\"}" + std::string (100000, ' '));

    const struct
    {
        const char* name;
        std::string requests;
        std::vector<int> statuses;
    } cases[] = {
        { "two requests", latest + nowhere, { 200, 404 } },
        { "a request with a body, then one without", reset + nowhere, { 202, 404 } },
        { "three, the middle one with a body", nowhere + wrongPassword + latest, { 404, 401, 200 } },
        { "a body larger than a request head, then a request without", largeBody + latest, { 401, 200 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawConnection connection (service.port());
        ASSERT_TRUE (connection.connected);
        connection.send (c.requests);
        EXPECT_EQ (connection.statuses (c.statuses.size(), 20000), c.statuses);
    }
    EXPECT_EQ (service.stop(), 0) << service.output();
}

// Clients that announce a body and then send it slowly, or not at all, hold no one up: the
// service collects bodies while it goes on answering, and cuts off one that never completes.
TEST (VendorServiceTest, SlowRequestBodiesDoNotHoldUpOthers)
{
    VendorServiceProcess service;
    ASSERT_TRUE (service.isReady()) << service.output();

    // More than the service has workers, each a sign-in whose body stops after a few bytes.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 200; ++i)
    {
        slow.push_back (std::make_unique<RawConnection> (service.port()));
        slow.back()->send ("POST /api/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000\r\n\r\n{\"email\": ");
    }

    // A generous bound for a loaded machine: while the bodies held every worker, the answer
    // took about a minute.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    httplib::Client client ("127.0.0.1", service.port());
    client.set_connection_timeout (30);
    client.set_read_timeout (30);
    const auto answer = client.Get ("/api/v2/license-manager/latest?platform=macos&arch=x64");
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_TRUE (answer && answer->status == 200) << (answer ? std::to_string (answer->status) : httplib::to_string (answer.error()));
    EXPECT_LT (tookMs, 20000.0);

    int cutOff = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    for (auto& connection : slow)
        cutOff += connection->hungUp ((int) (deadline - juce::jmin (deadline, juce::Time::getMillisecondCounter()))) ? 1 : 0;
    EXPECT_EQ (cutOff, (int) slow.size()) << "a body that never ends is not waited for";
    EXPECT_EQ (service.stop(), 0) << service.output();
}
