/*
 * Drives InstallManager end to end against a local FakeVendorServer, a StandInSystem that records
 * the installer and osascript calls it receives, and streaming, TLS and HostileServer peers. The
 * fixture signs in, creates the vendor signing identity, and runs each operation through perform,
 * which starts the manager, collects progress text and pumps the message loop until the completion
 * arrives. Tests then check the Outcome message, only the log lines written after a recorded
 * offset, the downloads folder and the recorded system calls. Table-driven tests reset the
 * downloads folder, installer exit code and administrator prompt after every case because the
 * fixture lives for the whole loop. Shutdown tests build their own objects so the manager can be
 * destroyed mid-operation.
 */
#include "InstallManager.h"
#include "support/ApiClientTestAccess.h"
#include "support/FakeVendorServer.h"
#include "support/HostileServer.h"
#include "support/HttpTransportTestAccess.h"
#include "support/InstallManagerTestAccess.h"
#include "support/ScopedPlatform.h"
#include "support/StandInSystem.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <juce_cryptography/juce_cryptography.h>

#include <optional>
#include <thread>

#include <sys/stat.h>

using namespace vsk;
using namespace vsk::test;
using Operation = InstallManager::Operation;

namespace
{
// The product id that every grant, entry and account list in this file refers to.
const juce::String productId = "com.vesk.comp";
// The receipt id the tests expect after a successful install; the install outcome's detail reads
// "receipt " followed by it.
const juce::String componentId = "com.vesk.comp.vst3";
// Relative to the StandInSystem volume, so installed bundles are looked up through
// system.onVolume.
const juce::String pluginFolder = "Library/Audio/Plug-Ins/VST3";
// The grant endpoint that tests script, count and read back to prove whether a download was ever
// requested.
const juce::String grantPath = "/api/v2/downloads/request";

// Members are constructed in declaration order, so the server exists before apiBase reads its
// baseUrl, and settings and log exist before api, catalog and installs, which are built from them.
class InstallManagerTest : public testing::Test
{
public: // the table of failure cases arranges them through a reference to the fixture
    // A failed sign-in stops the test here; later checks on the Authorization header depend on the
    // tokens this login stores.
    void SetUp() override
    {
        ASSERT_TRUE (api.login ("customer@example.com", "correct horse 1", false).succeeded());
        // The vendor's team id is the one the signature cases compare against; an identity with
        // another team id must be rejected.
        vendor = system.createIdentity ("Vesk Audio", "VESKTEAM01", true);
    }

    // Every entry carries licence L-1, which the grant request body and busyLicenseId are expected
    // to report.
    static Catalog::Entry entryFor (const char* manifestJson)
    {
        Catalog::Entry entry;
        entry.license.licenseId = "L-1";
        entry.license.productId = productId;
        // The listing name differs from the manifest name on purpose: the expected messages say
        // "Comp", so they show the manifest's name is the one used.
        entry.license.product.name = "Comp (listing)";
        // A JSON that does not describe a product, such as "null" in a later test, gives the
        // manifest that every operation must refuse before it starts.
        entry.manifest = Manifest::fromJson (juce::JSON::parse (manifestJson));
        return entry;
    }

    static Catalog::Entry comp()
    {
        // The plain manifest used by most tests, with no install or uninstall options of its own.
        return entryFor (R"({ "product_id": "com.vesk.comp", "name": "Comp", "short_name": "comp" })");
    }

    // Builds a package of the product at a version (unsigned without a signer), serves it and
    // makes it the product's grant.
    juce::var publish (const juce::String& version, const SigningIdentity* signer, const juce::String& component,
                       const juce::String& fileName)
    {
        // Returns the grant as served, so a caller can alter single fields of it through
        // changeGrant.
        return system.offerPackage (server, productId, component, "Comp.vst3", version, signer, vendor.teamId, fileName);
    }

    // The normal case: signed by the vendor identity, installing componentId, with the default
    // file name.
    juce::var publish (const juce::String& version) { return publish (version, &vendor, componentId, {}); }

    // The grant var shares its DynamicObject, so the property change is also visible to the
    // caller's copy, and successive calls on one grant build on each other (as url then size in
    // the download-cancel test).
    void changeGrant (const juce::var& grant, const juce::String& key, const juce::var& value)
    {
        grant.getDynamicObject()->setProperty (key, value);
        // The altered grant must be registered again, otherwise the server keeps answering with
        // the grant it had.
        server.setGrant (productId, grant);
    }

    // Runs one operation synchronously from the test's point of view and returns what the
    // completion received.
    InstallManager::Outcome perform (Operation op, const Catalog::Entry& entry, const juce::StringArray& accountProductIds = {})
    {
        std::optional<InstallManager::Outcome> outcome;
        // Cleared so each run's progress text can be compared on its own, as the uninstall check
        // after an install does.
        progress.clear();
        // The progress text is appended in arrival order; the completion writes into the local
        // optional that the pump below waits on.
        installs.start (op, entry, accountProductIds, [this] (InstallManager::Progress p) { progress.add (p.text); },
                        [&outcome] (InstallManager::Outcome o) { outcome = o; });
        // EXPECT rather than ASSERT, so a 30 s timeout still returns (a default Outcome) and the
        // caller's own checks report what went wrong.
        EXPECT_TRUE (pumpUntil ([&] { return outcome.has_value(); }, 30000));
        return outcome.value_or (InstallManager::Outcome {});
    }

    // Reads the whole log each time; tests note its length before an action and take the substring
    // after it to see only the new lines.
    juce::String logText() const { return (logs / "vsk.log").loadFileAsString(); }
    juce::File installedBundle() const { return system.onVolume (pluginFolder + "/Comp.vst3"); }

    TempHome home;
    TempDir logs, cache;
    FakeVendorServer server;
    ScopedEnv apiBase { "VESK_API_BASE", server.baseUrl() };
    StandInSystem system;
    Settings settings;
    Log log { logs.path(), "vsk.log" };
    ApiClient api { settings, log };
    Catalog catalog { api, log, cache.path() };
    InstallManager installs { api, catalog, settings, log };
    SigningIdentity vendor;
    juce::StringArray progress;
};
} // namespace

// One install, one update to a newer grant and one uninstall, each checked by message, files,
// progress and log.
TEST_F (InstallManagerTest, InstallsUpdatesAndUninstallsAProduct)
{
    publish ("1.0.0");
    const auto installed = perform (Operation::Install, comp());

    ASSERT_TRUE (installed.ok) << installed.message << "\n" << logText();
    EXPECT_EQ (installed.message, "Installation complete. Comp is installed (version 1.0.0).");
    EXPECT_EQ (installed.installed.version, "1.0.0");
    EXPECT_EQ (installed.installed.detail, "receipt " + componentId);
    EXPECT_TRUE (installedBundle().isDirectory());
    // After a successful install the downloaded package must not remain in the downloads folder.
    EXPECT_FALSE (Settings::downloadsDirectory().getChildFile ("Comp-1.0.0.pkg").exists()) << "the package is deleted";
    // The exact sequence matters: a small package is expected to report only 0% and 100% while
    // downloading.
    EXPECT_EQ (progress.joinIntoString ("|"),
               "Preparing...|Requesting download...|Downloading 0%|Downloading 100%|Verifying package...|Installing...|Finishing...");
    EXPECT_TRUE (logText().contains ("[install] install Comp"));
    EXPECT_TRUE (logText().contains ("[install] package verified: pkgutil + spctl accepted: "));
    EXPECT_TRUE (logText().contains ("[install] done: Comp 1.0.0"));

    // The grant request names the product, licence and this machine, and asks for no version.
    const auto body = server.requestsTo ("POST", grantPath).at (0).json();
    // The request body names the licence and this machine, and the absence of "version" means the
    // server chooses what to offer.
    EXPECT_EQ (body["license_id"].toString(), "L-1");
    EXPECT_EQ (body["machine_id"].toString(), MachineInfo::machineId());
    EXPECT_FALSE (body.hasProperty ("version"));

    // The package download carries the client header and, to this local server, the session.
    const auto download = server.requestsTo ("GET", "/files/Comp-1.0.0.pkg").at (0);
    // The vendor server is the API's own origin, so the download carries the session token, but
    // not the client-id header.
    EXPECT_EQ (download.header ("X-Vesk-Client"), api.clientHeader());
    EXPECT_EQ (download.header ("Authorization"), "Bearer " + api.getTokens().accessToken);
    EXPECT_FALSE (download.hasHeader ("X-Vesk-Client-Id"));

    // Publishing again replaces the product's grant, so the update is expected to fetch 1.1.0.
    publish ("1.1.0");
    const auto updated = perform (Operation::Update, comp());
    ASSERT_TRUE (updated.ok) << updated.message;
    EXPECT_EQ (updated.message, "Update complete. Comp is now version 1.1.0.");
    EXPECT_TRUE (logText().contains ("[install] update Comp"));

    const auto removed = perform (Operation::Uninstall, comp());
    ASSERT_TRUE (removed.ok) << removed.message;
    EXPECT_EQ (removed.message, "Comp has been uninstalled.");
    // Uninstall has a progress sequence of its own; perform cleared the install's text first.
    EXPECT_EQ (progress.joinIntoString ("|"), "Preparing...|Removing Comp...|Verifying removal...");
    EXPECT_FALSE (installedBundle().exists());
    // Removing the product also forgets its receipt, so no receipt id is left.
    EXPECT_TRUE (system.receiptIds().isEmpty());
    EXPECT_FALSE (removed.installed.installed);
    EXPECT_TRUE (logText().contains ("[uninstall] done: Comp"));
}

// Each case arranges one failure, runs an install and expects a given message, log line and
// downloads-folder state.
TEST_F (InstallManagerTest, EveryFailureEndsWithItsMessageAndLogLine)
{
    struct Case
    {
        const char* name;
        // Takes the fixture by reference so a case can publish, script the server or change the
        // StandInSystem.
        std::function<void (InstallManagerTest&)> arrange;
        juce::String message;
        juce::String logLine;     // empty: no line of its own
        // True only where the installer itself ran and failed; every earlier failure must leave no
        // package behind.
        bool packageKept = false; // the package is still in the downloads folder afterwards
    };

    // Cases follow the pipeline: grant, download, checksum, signature, installer, detection.
    const Case cases[] = {
        { "grant refused", [] (auto& t) { t.server.script ("POST", grantPath, FakeResponse::error (410, "installer_disabled", "Gone")); },
          "This installer version has been withdrawn. Please refresh and try again.", "[install] download grant refused: installer_disabled" },
        { "grant without url", [] (auto& t) { t.changeGrant (t.publish ("1.0.0"), "url", ""); }, "Unable to download installer.", "" },
        { "download 404", [] (auto& t) { t.changeGrant (t.publish ("1.0.0"), "url", t.server.origin() + "/files/missing.pkg"); },
          "Unable to download installer.", "[download] failed: HTTP 404" },
        { "size mismatch", [] (auto& t) { auto g = t.publish ("1.0.0"); t.changeGrant (g, "size", (juce::int64) g["size"] + 1); },
          "Installer verification failed.", "[install] checksum: size " },
        { "no checksum", [] (auto& t) { t.changeGrant (t.publish ("1.0.0"), "sha256", ""); },
          "Installer verification failed.", "[install] checksum: the server supplied no checksum" },
        { "digest mismatch", [] (auto& t) { t.changeGrant (t.publish ("1.0.0"), "sha256", juce::String::repeatedString ("ab", 32)); },
          "Installer verification failed.", "[install] checksum: sha256 mismatch" },
        { "unsigned", [] (auto& t) { t.publish ("1.0.0", nullptr, componentId, {}); },
          "Installer verification failed.", "[install] signature: pkgutil: the package is not signed or the signature is invalid" },
        { "untrusted signer", [] (auto& t) { auto stranger = t.system.createIdentity ("Stranger", "STRANGER01", true, false); t.publish ("1.0.0", &stranger, componentId, {}); },
          "Installer verification failed.", "[install] signature: pkgutil: the package is not signed or the signature is invalid" },
        { "other team", [] (auto& t) { auto other = t.system.createIdentity ("Other", "OTHERTEAM1", true); t.publish ("1.0.0", &other, componentId, {}); },
          "Installer verification failed.", "[install] signature: signed by an unexpected team" },
        { "other team, the expected team in the file name",
          [] (auto& t)
          {
              // Signed by a valid identity of another team; the grant then claims the expected
              // team in its file name.
              auto other = t.system.createIdentity ("Other", "OTHERTEAM1", true);
              // The verdict must stay "unexpected team", so the team is taken from the signature
              // and not from the file name.
              t.changeGrant (t.publish ("1.0.0", &other, componentId, {}), "filename", "Comp (VESKTEAM01).pkg");
          },
          "Installer verification failed.", "[install] signature: signed by an unexpected team" },
        { "installer exit 2", [] (auto& t) { t.publish ("1.0.0"); t.system.setInstallerExitCode (2); },
          "The installation was cancelled.", "[install] installer exit 2", true },
        { "installer exit 5", [] (auto& t) { t.publish ("1.0.0"); t.system.setInstallerExitCode (5); },
          "The installer could not replace plug-in files that are in use. Close your DAW (for example Pro Tools) and click Install again.",
          "[install] installer exit 5", true },
        { "installer exit 1", [] (auto& t) { t.publish ("1.0.0"); t.system.setInstallerExitCode (1); },
          "Installation failed. (installer code 1)", "[install] installer exit 1", true },
        { "administrator prompt cancelled", [] (auto& t) { t.publish ("1.0.0"); t.system.cancelAdminPrompt (true); },
          "Installation failed. (installer code 1)",
          "[install] installer exit 1 and printed: execution error: User canceled. (-128)", true },
        { "installed but not detected", [] (auto& t) { t.publish ("1.0.0", &t.vendor, "com.other.thing", {}); },
          "The installer finished but the product could not be detected. Product files appear to be damaged.",
          "[install] not detected after install" },
    };

    for (const auto& c : cases)
    {
        // Names the failing case in gtest's output, since all cases share one test.
        SCOPED_TRACE (c.name);
        c.arrange (*this);
        // Log offset taken after arranging, so only lines written by this install are searched.
        const auto before = logText().length();

        const auto outcome = perform (Operation::Install, comp());

        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.message, c.message);
        const auto newLines = logText().substring (before);
        if (c.logLine.isNotEmpty())
        {
            EXPECT_TRUE (newLines.contains (c.logLine)) << newLines;
        }
        // Checks only whether any file exists, matching packageKept either way.
        EXPECT_EQ (Settings::downloadsDirectory().getNumberOfChildFiles (juce::File::findFiles) > 0, c.packageKept);

        // Undoes the state a case may have set, so the next case starts from an empty folder, the
        // normal exit code and an answered prompt.
        Settings::downloadsDirectory().deleteRecursively();
        system.setInstallerExitCode (std::nullopt);
        system.cancelAdminPrompt (false);
    }
}

// The same invalid entry is given to all three operations in turn.
TEST_F (InstallManagerTest, AnInvalidManifestStopsEveryOperationBeforeItStarts)
{
    const auto unknown = entryFor ("null");
    for (auto op : { Operation::Install, Operation::Update, Operation::Uninstall })
    {
        const auto outcome = perform (op, unknown);
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.message, "The product information could not be loaded. Please refresh and try again.");
        EXPECT_FALSE (outcome.installed.installed);
    }
    // Checked once after the loop: no operation may have reached the grant request.
    EXPECT_EQ (server.count ("POST", grantPath), 0);
}

// Start and cancel both happen while the block holds a Use of the manager's worker guard; once it
// is released the outcome must be "Cancelled." with no grant request sent.
TEST_F (InstallManagerTest, ACancelBeforeTheRequestSendsNothing)
{
    publish ("1.0.0");
    std::optional<InstallManager::Outcome> outcome;
    {
        WorkerGuard::Use holdWorker (InstallManagerTestAccess::guard (installs));
        installs.start (Operation::Install, comp(), {}, nullptr, [&] (InstallManager::Outcome o) { outcome = o; });
        installs.cancel();
    }
    // The completion still arrives for a cancelled operation, through the message loop.
    ASSERT_TRUE (pumpUntil ([&] { return outcome.has_value(); }));
    EXPECT_EQ (outcome->message, "Cancelled.");
    EXPECT_EQ (server.count ("POST", grantPath), 0);
}

// A cancel that lands while a token renewal is in flight.
TEST_F (InstallManagerTest, ACancelDuringATokenRenewalKeepsTheRenewedSession)
{
    publish ("1.0.0");
    // An access token expiring in one second makes the client renew before asking for the grant.
    ApiClientTestAccess::setTokens (api, { "A1", "R1", juce::Time::currentTimeMillis() + 1000 }); // renews first
    const auto rotated = ApiClient::object ({ { "access_token", "A2" }, { "refresh_token", "R2" }, { "expires_in", 900 } });
    // The renewal answer is delayed 1.5 s, giving time to cancel after the request has reached the
    // server.
    server.script ("POST", "/api/v2/auth/refresh", FakeResponse::json (200, rotated).withDelay (1500));

    std::optional<InstallManager::Outcome> outcome;
    installs.start (Operation::Install, comp(), {}, nullptr, [&] (InstallManager::Outcome o) { outcome = o; });
    // Cancelling only once the refresh request is counted makes sure the server has already
    // rotated the tokens.
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("POST", "/api/v2/auth/refresh") == 1; }));
    installs.cancel();

    ASSERT_TRUE (pumpUntil ([&] { return outcome.has_value(); }));
    EXPECT_EQ (outcome->message, "Cancelled.");
    EXPECT_EQ (server.count ("POST", grantPath), 0);
    // Although the operation is cancelled, the renewed pair must be stored, since the old refresh
    // token is no longer valid at the server.
    EXPECT_EQ (api.getTokens().refreshToken, "R2") << "the server has already retired R1";
}

// A 4 MiB package served by StreamingServer, which holds the transfer until released.
TEST_F (InstallManagerTest, ACancelDuringTheDownloadStopsItAndInstallsNothing)
{
    StreamingServer files;
    juce::MemoryBlock bytes (4 * 1024 * 1024, true);
    files.serve ("/slow.pkg", { bytes, true, 1024 * 1024 });
    auto grant = publish ("1.0.0");
    // The grant now points at the streaming server, with a size matching its bytes so only the
    // cancel can stop the install.
    changeGrant (grant, "url", files.url ("/slow.pkg"));
    changeGrant (grant, "size", (juce::int64) bytes.getSize());

    std::optional<InstallManager::Outcome> outcome;
    installs.start (Operation::Install, comp(), {}, nullptr, [&] (InstallManager::Outcome o) { outcome = o; });
    // Waits up to 10 s for the transfer to be held, so the cancel lands during the download.
    ASSERT_TRUE (files.waitUntilHolding (10000));
    installs.cancel();
    // Released after the cancel, so any bytes still sent must not lead to an install.
    files.release();

    ASSERT_TRUE (pumpUntil ([&] { return outcome.has_value(); }));
    EXPECT_FALSE (outcome->ok);
    EXPECT_EQ (outcome->message, "Download cancelled.");
    EXPECT_TRUE (system.calls ("installer").isEmpty());
    // A cancelled download leaves no partial file in the downloads folder.
    EXPECT_EQ (Settings::downloadsDirectory().getNumberOfChildFiles (juce::File::findFiles), 0);
}

// Each case pits the install against a misbehaving peer and requires a bounded run time, the
// expected message and log line, no leftover file and no installer call.
TEST_F (InstallManagerTest, AHostileServerNeverHoldsAnInstallBeyondItsBoundNorLeavesAFile)
{
    using Behaviour = HostileServer::Behaviour;
    HostileServer drip (Behaviour::dripFeed), silent (Behaviour::neverAnswers), huge (Behaviour::hugeJson),
        endless (Behaviour::endlessBody), overlong (Behaviour::overlongBody);
    // The TLS server is trusted for this test only, and redirects its https URL to the vendor's
    // plain http package.
    TlsTestServer secure;
    const HttpTransportTestAccess::ScopedTrust trust (secure.certificateFile());
    secure.redirect ("/down.pkg", server.origin() + "/files/Comp-1.0.0.pkg");

    const juce::String networkText = "Unable to contact the VESK licensing server.";
    // announcedLength bytes of "x", used to give the overlong case a size and digest that match
    // what that server announces.
    const juce::MemoryBlock announced (juce::String::repeatedString ("x", (int) HostileServer::announcedLength).toRawUTF8(),
                                       (size_t) HostileServer::announcedLength);

    struct Case
    {
        const char* name;
        // When set, the grant request itself goes to this server instead of the vendor.
        HostileServer* grantServer; // answers the grant request instead of the vendor
        juce::String packageUrl;    // the grant's URL, when the grant comes from the vendor
        // Cancel cases rely on a thread that cancels after 300 ms; the others must end without
        // one.
        bool cancel;                // the user presses Cancel after 300 ms
        juce::String message;
        juce::String logLine;
    };
    // Grant cases come first, then package cases; a peer that never finishes must end either by
    // the cancel or by a size limit.
    const Case cases[] = {
        { "grant drip-fed, cancelled", &drip, {}, true, "Cancelled.", "[api] POST /downloads/request -> stopped" },
        { "grant never starts, cancelled", &silent, {}, true, "Cancelled.", "[api] POST /downloads/request -> stopped" },
        { "grant of 20 MB", &huge, {}, false, networkText, "[install] download grant refused: network" },
        { "package drip-fed, cancelled", nullptr, drip.url ("/p.pkg"), true, "Download cancelled.", "" },
        { "package never starts, cancelled", nullptr, silent.url ("/p.pkg"), true, "Download cancelled.", "" },
        { "package without end", nullptr, endless.url ("/p.pkg"), false, "Installer verification failed.",
          "[download] stopped: more than the expected " },
        { "package longer than announced", nullptr, overlong.url ("/p.pkg"), false, "Installer verification failed.",
          "[install] signature: " },
        { "package redirected from https to http", nullptr, secure.url ("/down.pkg"), false,
          "Unable to download installer.", "[download] failed: HTTP 302" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts from a freshly published grant, so earlier cases' changes do not carry
        // over.
        auto grant = publish ("1.0.0");
        if (c.packageUrl.isNotEmpty())
            changeGrant (grant, "url", c.packageUrl);
        if (c.packageUrl == overlong.url ("/p.pkg"))
        {
            changeGrant (grant, "size", HostileServer::announcedLength);
            changeGrant (grant, "sha256", juce::SHA256 (announced).toHexString());
        }
        // The optional ScopedEnv points the API base at the hostile server for this iteration only
        // and ends with it.
        std::optional<ScopedEnv> hostileBase;
        if (c.grantServer != nullptr)
            hostileBase.emplace ("VESK_API_BASE", c.grantServer->url ("/api/v2"));
        // Log offset taken before the run, so only this case's lines are searched.
        const auto before = logText().length();

        const auto start = juce::Time::getMillisecondCounterHiRes();
        // The thread always runs and is always joined; it sleeps and cancels only for cancel
        // cases.
        std::thread canceller ([&] { if (c.cancel) { juce::Thread::sleep (300); installs.cancel(); } });
        const auto outcome = perform (Operation::Install, comp());
        canceller.join();
        const auto took = juce::Time::getMillisecondCounterHiRes() - start;

        // The 3 s bound is passed through boundUnderLoad before comparing.
        EXPECT_LT (took, boundUnderLoad (3000.0));
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.message, c.message);
        const auto newLines = logText().substring (before);
        EXPECT_TRUE (newLines.contains (c.logLine)) << newLines;
        // A cancel during the grant request must not be logged as a refusal by the server.
        if (c.message == "Cancelled.")
        {
            EXPECT_FALSE (newLines.contains ("[install] download grant refused")) << "a cancel is no refusal";
        }
        EXPECT_EQ (Settings::downloadsDirectory().getNumberOfChildFiles (juce::File::findFiles), 0);
        EXPECT_TRUE (system.calls ("installer").isEmpty());
    }
}

// Shows that a second start while busy is refused at once, and that a start made from inside a
// completion is accepted.
TEST_F (InstallManagerTest, OneOperationAtATimeAndTheNextMayStartFromTheCompletion)
{
    publish ("1.0.0");
    std::optional<InstallManager::Outcome> refused, second;
    bool firstDone = false;

    // By the time the first completion runs, the manager is no longer busy, so the uninstall
    // started here must be accepted.
    installs.start (Operation::Install, comp(), {}, nullptr, [&] (InstallManager::Outcome first)
    {
        firstDone = first.ok;
        EXPECT_FALSE (installs.isBusy());
        installs.start (Operation::Uninstall, comp(), {}, nullptr, [&] (InstallManager::Outcome o) { second = o; });
    });
    // Busy from the moment start returns, reporting the entry's licence id.
    EXPECT_TRUE (installs.isBusy());
    EXPECT_EQ (installs.busyLicenseId(), "L-1");

    // Refused while the install runs; the completion is called before start returns, so no pumping
    // is needed.
    installs.start (Operation::Uninstall, comp(), {}, nullptr, [&] (InstallManager::Outcome o) { refused = o; });
    ASSERT_TRUE (refused.has_value()) << "a refusal is immediate";
    EXPECT_FALSE (refused->ok);
    EXPECT_EQ (refused->message, "Another operation is still running.");

    // Waiting for the chained uninstall also waits for the first install, whose completion started
    // it.
    ASSERT_TRUE (pumpUntil ([&] { return second.has_value(); }, 30000));
    EXPECT_TRUE (firstDone);
    EXPECT_EQ (second->message, "Comp has been uninstalled.");
    EXPECT_FALSE (installs.isBusy());
    // An idle manager reports an empty licence id.
    EXPECT_EQ (installs.busyLicenseId(), "");
}

// Each pair is a server-sent file name and the name the package must be saved under.
TEST_F (InstallManagerTest, AServerSentFileNameNeverLeavesTheDownloadsFolder)
{
    // Only the last path component is kept, backslashes count as separators, names made only of
    // dots, empty or ending in a separator get "comp_installer", and "~" is kept as a plain name.
    const std::pair<juce::String, juce::String> cases[] = {
        { "../../escape.pkg", "escape.pkg" },
        { "/etc/absolute.pkg", "absolute.pkg" },
        { "sub\\folder\\back.pkg", "back.pkg" },
        { "nested/dir/", "comp_installer" },
        { "..", "comp_installer" },
        { ".", "comp_installer" },
        { "...", "comp_installer" },
        { "", "comp_installer" },
        { "~", "~" },
    };

    // With the installer failing, the package stays in the downloads folder, so its saved name can
    // be inspected.
    system.setInstallerExitCode (1); // the package stays where it was saved
    for (const auto& [sent, saved] : cases)
    {
        SCOPED_TRACE (sent);
        // Published as Comp.pkg, then the grant's filename is replaced by the sent name.
        changeGrant (publish ("1.0.0", &vendor, componentId, "Comp.pkg"), "filename", sent);

        perform (Operation::Install, comp());

        // Recursive search, so a file written into any subfolder would also be found.
        const auto files = Settings::downloadsDirectory().findChildFiles (juce::File::findFiles, true);
        // Exactly one file, directly in the downloads folder, with the expected name.
        ASSERT_EQ (files.size(), 1);
        EXPECT_EQ (files[0].getParentDirectory(), Settings::downloadsDirectory());
        EXPECT_EQ (files[0].getFileName(), saved);
        Settings::downloadsDirectory().deleteRecursively();
    }
}

// After the tokens are cleared, the update's download must carry the client header but no
// Authorization.
TEST_F (InstallManagerTest, WithoutASessionThePackageIsFetchedWithTheClientHeaderOnly)
{
    publish ("1.0.0");
    // The first install runs signed in, so the product is installed before the update.
    const auto first = perform (Operation::Install, comp()); // signed in: sends the token
    ASSERT_TRUE (first.ok) << first.message;

    api.clearTokens();
    // The grant endpoint is scripted to answer with the 1.0.1 grant, independent of the session.
    server.script ("POST", grantPath, FakeResponse::json (200, publish ("1.0.1")));
    // Clears recorded requests so at(0) is the update's download.
    server.clearRequests();
    // The outcome is not checked; only the request's headers matter here.
    perform (Operation::Update, comp());

    const auto download = server.requestsTo ("GET", "/files/Comp-1.0.1.pkg").at (0);
    EXPECT_FALSE (download.hasHeader ("Authorization"));
    EXPECT_TRUE (download.hasHeader ("X-Vesk-Client"));
}

// A grant may point at a file host of its own; the session token is not for it, even when it
// is on this computer too.
TEST_F (InstallManagerTest, TheSessionTokenGoesOnlyToTheApisOwnOrigin)
{
    // A second local server on its own origin plays the separate file host.
    FakeVendorServer fileHost;
    const auto grant = publish ("1.0.0");
    juce::MemoryBlock bytes;
    // The package file published for 1.0.0 is read from the StandInSystem root to serve it again
    // elsewhere.
    ASSERT_TRUE (system.root().getChildFile ("packages/Comp-1.0.0.pkg").loadFileAsData (bytes));
    auto elsewhere = fileHost.servePackage ("Comp-1.0.0.pkg", bytes, "1.0.0");
    // The vendor grant's signature_info is copied so verification can pass for the package served
    // elsewhere.
    elsewhere.getDynamicObject()->setProperty ("signature_info", grant["signature_info"]);
    server.setGrant (productId, elsewhere);

    const auto installed = perform (Operation::Install, comp());
    ASSERT_TRUE (installed.ok) << installed.message;

    // The file host is on this machine too, but its origin differs from the API's, so no token is
    // sent.
    const auto download = fileHost.requestsTo ("GET", "/files/Comp-1.0.0.pkg").at (0);
    EXPECT_FALSE (download.hasHeader ("Authorization"));
    EXPECT_EQ (download.header ("X-Vesk-Client"), api.clientHeader());
}

// Manifest installer arguments that would select another package or target, or allow untrusted
// packages, must be dropped.
TEST_F (InstallManagerTest, InstallerOptionsFromTheManifestThatChooseAnotherPackageAreDropped)
{
    publish ("1.0.0");
    // Only -verbose among these arguments is expected to survive.
    const auto entry = entryFor (R"({ "product_id": "com.vesk.comp", "name": "Comp", "install": { "macos": {
        "silent_args": "-pkg /tmp/other.pkg -target /Volumes/Other -allowUntrusted -verbose" } } })");

    const auto installed = perform (Operation::Install, entry);

    ASSERT_TRUE (installed.ok) << installed.message;
    const auto calls = system.calls ("installer");
    ASSERT_EQ (calls.size(), 1);
    // Five arguments: the manager's own -pkg and -target pair, with target "/", followed by the
    // one kept option.
    EXPECT_EQ (calls[0].size(), 5);
    EXPECT_EQ (calls[0][0], "-pkg");
    EXPECT_TRUE (calls[0][1].endsWith ("/downloads/Comp-1.0.0.pkg")) << calls[0][1];
    EXPECT_EQ (calls[0][2], "-target");
    EXPECT_EQ (calls[0][3], "/");
    EXPECT_EQ (calls[0][4], "-verbose");
    // The warning names each dropped word, and -verbose is not among them.
    EXPECT_TRUE (logText().contains ("WARN  [install] installer arguments dropped: -pkg /tmp/other.pkg -target /Volumes/Other -allowUntrusted"));
}

// Covers an uninstall of nothing, one refused at the administrator prompt, and one that leaves a
// detection marker behind.
TEST_F (InstallManagerTest, UninstallReportsWhatIsLeftAndWhatWasRefused)
{
    // Not installed counts as success and needs no administrator command.
    const auto notInstalled = perform (Operation::Uninstall, comp());
    EXPECT_TRUE (notInstalled.ok);
    EXPECT_EQ (notInstalled.message, "Comp is not installed.");
    EXPECT_TRUE (system.calls ("osascript").isEmpty());

    publish ("1.0.0");
    ASSERT_TRUE (perform (Operation::Install, comp()).ok);

    // Cancelling the prompt must leave every file in place and report that permission is needed.
    system.cancelAdminPrompt (true);
    const auto refused = perform (Operation::Uninstall, comp());
    EXPECT_FALSE (refused.ok);
    EXPECT_EQ (refused.message, "Administrator permission is required.");
    EXPECT_TRUE (installedBundle().exists());
    EXPECT_TRUE (logText().contains ("ERROR [uninstall] the administrator command ended with code 1 and printed: "
                                     "execution error: User canceled. (-128)")) << logText();
    system.cancelAdminPrompt (false);

    // A marker that the manifest does not say to remove survives the removal.
    const auto marker = system.onVolume ("Library/Application Support/Comp/Comp.settings");
    ASSERT_TRUE (marker.create());
    auto stubborn = comp();
    stubborn.manifest.installMacos.markers = { marker.getFullPathName() };
    // The marker survives, so the product is still detected and the uninstall reports failure.
    const auto leftOver = perform (Operation::Uninstall, stubborn);
    EXPECT_FALSE (leftOver.ok);
    EXPECT_EQ (leftOver.message,
               "The uninstaller finished but some product files are still present. Please close your DAW and try again.");
    EXPECT_TRUE (logText().contains ("[uninstall] product still detected after uninstall"));
}

// A manifest naming a folder far outside the product's own: the product's bundle goes, the
// folder stays, the receipts stay so the product still shows as installed, the uninstall does
// not claim success, and the log says what was left alone and why.
TEST_F (InstallManagerTest, UninstallLeavesWhatTheProductDoesNotOwnAndSaysSo)
{
    publish ("1.0.0");
    ASSERT_TRUE (perform (Operation::Install, comp()).ok);

    TempDir scratch;
    const auto users = scratch / "outer/users";
    ASSERT_TRUE (users.getChildFile ("me/Documents/keep.txt").create());
    // A leading extra slash gives a path beginning with "//" that still names the scratch folder.
    const auto hostile = "/" + users.getFullPathName();
    // Guards the test itself: the path it asks the manager to remove lies in this test's own temp
    // folder.
    ASSERT_TRUE (hostile.startsWith ("//") && users.getFullPathName().startsWith (juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() + "/vsk-test-"));

    auto entry = comp();
    // An optional path under the home folder that never exists; a missing path must not be
    // reported.
    const juce::String optional ("~/Library/Application Support/Vesk Audio/Never Made/Presets");
    entry.manifest.uninstallMacos.removePaths = { hostile, optional };
    // A receipt id that is not one of the product's, which must be skipped and logged.
    entry.manifest.uninstallMacos.forgetPkgIds = { "com.apple.pkg.CoreAudio" };
    const auto removed = perform (Operation::Uninstall, entry);

    EXPECT_FALSE (removed.ok);
    EXPECT_EQ (removed.message, "Some files could not be removed safely, and the log names them.");
    // The product's receipts are kept, so it still reads as installed even though its bundle is
    // gone.
    EXPECT_TRUE (removed.installed.installed);
    EXPECT_FALSE (installedBundle().exists());
    EXPECT_TRUE (users.getChildFile ("me/Documents/keep.txt").existsAsFile());
    // The refused path is logged both as a warning with its reason and in the closing error line.
    EXPECT_TRUE (logText().contains ("WARN  [uninstall] not removed: " + hostile + " (outside the folders a product may own)")) << logText();
    EXPECT_TRUE (logText().contains ("ERROR [uninstall] Some files were left in place: " + hostile)) << logText();
    EXPECT_FALSE (logText().contains (optional)) << "nothing there, nothing to report";
    EXPECT_FALSE (logText().contains ("[uninstall] done: Comp"));
    EXPECT_TRUE (logText().contains ("WARN  [uninstall] receipt skipped: com.apple.pkg.CoreAudio (not one of the product's receipts)"));
}

// The worker judges the product among the account's products it was given: Comp Pro, whose id
// lies under Comp's, keeps its plug-in and receipt when Comp goes, and does not make Comp read as
// installed on its own.
TEST_F (InstallManagerTest, UninstallLeavesTheProductWhoseIdLiesUnderItsOwn)
{
    // An id that starts with Comp's own id, for a product the account also owns.
    const juce::String proId = productId + ".pro";
    const auto proBundle = system.onVolume (pluginFolder + "/Comp Pro.vst3");
    // Passing both ids lets the manager tell the products apart.
    const juce::StringArray account { productId, proId };
    // Guards the test: all files it creates lie under the temp folder.
    ASSERT_TRUE (system.root().isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));

    // Runs once with Comp installed beside Pro and once with Pro alone.
    for (const bool compInstalled : { true, false })
    {
        SCOPED_TRACE (compInstalled ? "beside Comp" : "alone");
        if (compInstalled)
        {
            publish ("1.0.0");
            ASSERT_TRUE (perform (Operation::Install, comp(), account).ok);
        }
        // Pro's bundle and receipt are created after Comp's install, as if another package put
        // them there.
        ASSERT_TRUE (proBundle.getChildFile ("Contents/Info.plist").create());
        system.addReceipt (proId + ".vst3", "2.0.0", pluginFolder,
                           { "Comp Pro.vst3", "Comp Pro.vst3/Contents", "Comp Pro.vst3/Contents/Info.plist" });
        // Clears recorded calls so the osascript count belongs to this uninstall.
        system.clearCalls();

        const auto removed = perform (Operation::Uninstall, comp(), account);
        EXPECT_TRUE (removed.ok);
        EXPECT_EQ (removed.message, compInstalled ? "Comp has been uninstalled." : "Comp is not installed.");
        EXPECT_FALSE (removed.installed.installed) << removed.installed.detail;
        // One administrator command when Comp is installed, none when only Pro is present.
        EXPECT_EQ (system.calls ("osascript").size(), compInstalled ? 1 : 0);
        EXPECT_FALSE (installedBundle().exists());
        EXPECT_TRUE (proBundle.getChildFile ("Contents/Info.plist").existsAsFile());
        // Only Pro's receipt remains in both rounds.
        EXPECT_EQ (system.receiptIds(), juce::StringArray (proId + ".vst3"));
    }
}

// A manifest naming another vendor's plug-in among the paths to remove: that plug-in is not the
// product's, so it stays and the log says whose it is, while the product's own files and
// receipts go and the uninstall succeeds.
TEST_F (InstallManagerTest, UninstallKeepsWhatAnotherPackageInstalledAndStillSucceeds)
{
    // The other vendor's plug-in gets a receipt of its own listing its files, which is how it is
    // recognised as not the product's.
    publish ("1.0.0");
    ASSERT_TRUE (perform (Operation::Install, comp()).ok);
    ASSERT_TRUE (system.root().isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));
    const auto synth = system.onVolume (pluginFolder + "/Synth.vst3");
    ASSERT_TRUE (synth.getChildFile ("Contents/Info.plist").create());
    system.addReceipt ("com.other.synth.vst3", "4.0", pluginFolder,
                       { "Synth.vst3", "Synth.vst3/Contents", "Synth.vst3/Contents/Info.plist" });

    auto entry = comp();
    // The manifest asks to remove the other plug-in.
    entry.manifest.uninstallMacos.removePaths = { synth.getFullPathName() };

    // A cancelled prompt removed nothing, and that is what the user reads.
    system.cancelAdminPrompt (true);
    // With the prompt cancelled the product's own bundle also stays.
    const auto cancelled = perform (Operation::Uninstall, entry);
    EXPECT_FALSE (cancelled.ok);
    EXPECT_EQ (cancelled.message, "Administrator permission is required.");
    EXPECT_TRUE (installedBundle().exists());
    system.cancelAdminPrompt (false);

    const auto removed = perform (Operation::Uninstall, entry);
    EXPECT_TRUE (removed.ok);
    EXPECT_EQ (removed.message, "Comp has been uninstalled.");
    EXPECT_FALSE (installedBundle().exists());
    EXPECT_TRUE (synth.getChildFile ("Contents/Info.plist").existsAsFile());
    // Comp's receipt is forgotten while the other package's receipt stays.
    EXPECT_EQ (system.receiptIds(), juce::StringArray ("com.other.synth.vst3"));
    EXPECT_TRUE (logText().contains ("WARN  [uninstall] not removed: " + synth.getFullPathName()
                                     + " (listed by another package's receipt: com.other.synth.vst3)")) << logText();
}

// Without its removal helper the manager can remove nothing: it says so before any password is
// asked for, and what mends it; the product keeps its files and receipts. When the privileged
// command itself fails, the log keeps what it printed, masked like every other line.
TEST_F (InstallManagerTest, UninstallWithoutItsRemovalHelperAsksNothingAndSaysWhatMendsIt)
{
    // First a removal helper that does not exist, then one that exists but fails.
    publish ("1.0.0");
    ASSERT_TRUE (perform (Operation::Install, comp()).ok);
    TempDir helpers;
    // A path inside a fresh temp folder, so no file is there.
    const auto missing = (helpers / "vsk-remove").getFullPathName();
    // ScopedPlatform substitutes the helper path for the rest of this test.
    ScopedPlatform substitute;
    substitute.setRemovalHelper (missing);
    system.clearCalls();

    const juce::String sentence = "The removal helper of VESK License Manager is missing or damaged, so nothing was removed; "
                                  "reinstalling VESK License Manager mends it.";
    // The missing helper is found before any administrator command is run.
    const auto refused = perform (Operation::Uninstall, comp());
    EXPECT_FALSE (refused.ok);
    EXPECT_EQ (refused.message, sentence);
    EXPECT_TRUE (system.calls ("osascript").isEmpty()) << "no password asked for";
    EXPECT_TRUE (installedBundle().exists());
    // The product's receipt and bundle stay, so it still reads as installed.
    EXPECT_TRUE (system.receipt (componentId).has_value());
    EXPECT_TRUE (refused.installed.installed);
    EXPECT_TRUE (logText().contains ("ERROR [uninstall] " + sentence)) << logText();
    EXPECT_TRUE (logText().contains ("ERROR [uninstall] removal helper " + missing + ": missing")) << logText();

    // A helper that is there but fails, printing a secret among its words.
    const auto failing = helpers / "failing";
    // A shell script that prints a line containing "token=" followed by a value to stderr and
    // exits with 4.
    ASSERT_TRUE (failing.replaceWithText ("#!/bin/sh\necho 'vsk-remove: gave up, token=Zq8-not-for-the-log' >&2\nexit 4\n", false, false, "\n"));
    // Made executable so the administrator command can run it; the test stops if chmod fails.
    ASSERT_EQ (::chmod (failing.getFullPathName().toRawUTF8(), 0755), 0);
    substitute.setRemovalHelper (failing.getFullPathName());

    const auto failed = perform (Operation::Uninstall, comp());
    EXPECT_FALSE (failed.ok);
    EXPECT_EQ (failed.message, "The uninstall command failed.");
    EXPECT_TRUE (system.receipt (componentId).has_value());
    // The log keeps the helper's output up to "token=", and the next check requires the value
    // itself to be absent.
    EXPECT_TRUE (logText().contains ("ERROR [uninstall] the administrator command ended with code 4 and printed: vsk-remove: gave up, token="))
        << logText();
    EXPECT_FALSE (logText().contains ("Zq8-not-for-the-log")) << logText();
}

// Destroying the manager mid-download must return within 5 s, never run the completion and never
// start the installer.
TEST (InstallManagerShutdown, DestroyingTheManagerDuringADownloadEndsItAndDropsTheCompletion)
{
    TempHome home;
    TempDir logs, cache;
    FakeVendorServer server;
    ScopedEnv apiBase ("VESK_API_BASE", server.baseUrl());
    StandInSystem system;
    StreamingServer files;
    Settings settings;
    Log log (logs.path(), "vsk.log");
    ApiClient api (settings, log);
    Catalog catalog (api, log, cache.path());
    ASSERT_TRUE (api.login ("customer@example.com", "correct horse 1", false).succeeded());

    files.serve ("/slow.pkg", { juce::MemoryBlock (4 * 1024 * 1024, true), true, 1024 * 1024 });
    // A grant with only a URL and a digest; the test ends before the checksum would matter.
    server.setGrant (productId, ApiClient::object ({ { "url", files.url ("/slow.pkg") }, { "sha256", "00" } }));

    bool completed = false;
    // Held by unique_ptr so the test can destroy it while the worker downloads.
    auto installs = std::make_unique<InstallManager> (api, catalog, settings, log);
    Catalog::Entry entry;
    entry.license.licenseId = "L-1";
    entry.license.productId = productId;
    entry.manifest = Manifest::fromJson (juce::JSON::parse (R"({ "product_id": "com.vesk.comp" })"));
    installs->start (Operation::Install, entry, {}, nullptr, [&] (InstallManager::Outcome) { completed = true; });
    // Waits up to 10 s until the transfer is held, so destruction happens mid-download.
    ASSERT_TRUE (files.waitUntilHolding (10000));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Releases the held transfer after 200 ms, while reset is in progress, so the download can
    // finish or fail.
    std::thread releaser ([&files] { juce::Thread::sleep (200); files.release(); });
    installs.reset();
    releaser.join();

    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 5000.0);
    // Pumps the message loop so a completion queued before destruction would have had its chance
    // to run.
    pumpFor (200);
    EXPECT_FALSE (completed);
    EXPECT_TRUE (system.calls ("installer").isEmpty());
}

// The grant request is drip-fed by the server and never completes; destruction must still return
// within 2 s with no completion.
TEST (InstallManagerShutdown, DestroyingTheManagerWhileItsGrantRequestIsDripFedReturnsAtOnce)
{
    TempHome home;
    TempDir logs, cache;
    HostileServer drip (HostileServer::Behaviour::dripFeed);
    ScopedEnv apiBase ("VESK_API_BASE", drip.url ("/api/v2"));
    Settings settings;
    Log log (logs.path(), "vsk.log");
    ApiClient api (settings, log);
    Catalog catalog (api, log, cache.path());

    bool completed = false;
    auto installs = std::make_unique<InstallManager> (api, catalog, settings, log);
    // An entry with no licence id, enough to reach the grant request.
    Catalog::Entry entry;
    entry.manifest = Manifest::fromJson (juce::JSON::parse (R"({ "product_id": "com.vesk.comp" })"));
    installs->start (Operation::Install, entry, {}, nullptr, [&] (InstallManager::Outcome) { completed = true; });
    // Waits until the drip server has received the request, so destruction happens while it is in
    // progress.
    ASSERT_TRUE (pumpUntil ([&] { return drip.requests() == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    installs.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 2000.0);
    pumpFor (200);
    EXPECT_FALSE (completed);
}

// A worker stuck at the administrator prompt must be waited for only about shutdownWaitMs, and
// must then touch neither the log nor the completion.
TEST (InstallManagerShutdown, AWorkerWaitingAtTheAdministratorPromptIsLeftBehindSafely)
{
    TempHome home;
    TempDir logs, cache;
    FakeVendorServer server;
    ScopedEnv apiBase ("VESK_API_BASE", server.baseUrl());
    StandInSystem system;
    Settings settings;
    // The log is held by unique_ptr so it can be destroyed after the manager.
    auto log = std::make_unique<Log> (logs.path(), "vsk.log");
    ApiClient api (settings, *log);
    Catalog catalog (api, *log, cache.path());
    ASSERT_TRUE (api.login ("customer@example.com", "correct horse 1", false).succeeded());

    // An installed product: its removal asks for administrator rights, and the prompt stays open.
    system.addReceipt ("com.vesk.comp.vst3", "1.0.0", pluginFolder, { "Comp.vst3" });
    // Keeps the administrator command from returning until released.
    system.holdAdminPrompt (true);

    bool completed = false;
    auto installs = std::make_unique<InstallManager> (api, catalog, settings, *log);
    Catalog::Entry entry;
    entry.manifest = Manifest::fromJson (juce::JSON::parse (R"({ "product_id": "com.vesk.comp", "name": "Comp" })"));
    installs->start (Operation::Uninstall, entry, {}, nullptr, [&] (InstallManager::Outcome) { completed = true; });
    // Waits until the administrator command has been called, so the worker is blocked in it.
    ASSERT_TRUE (pumpUntil ([&] { return system.calls ("osascript").size() == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    installs.reset();
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    // The wait is at least shutdownWaitMs less 100 ms and less than shutdownWaitMs plus 5 s.
    EXPECT_GE (waited, InstallManager::shutdownWaitMs - 100.0);
    EXPECT_LT (waited, InstallManager::shutdownWaitMs + 5000.0);

    // What the worker refers to goes away; when the prompt is answered it must touch none of it.
    const auto logFile = logs / "vsk.log";
    // The log object is destroyed first and the file size recorded; a write by the worker
    // afterwards would change it.
    log.reset();
    const auto sizeAfterShutdown = logFile.getSize();
    // Answering the prompt lets the worker continue; one second and a pump give it time to try.
    system.holdAdminPrompt (false);
    juce::Thread::sleep (1000);
    pumpFor (200);

    EXPECT_FALSE (completed);
    EXPECT_EQ (logFile.getSize(), sizeAfterShutdown);
}

// A process list may hold a process without a name; it must not reach the user as a gap in
// "Please close , Live".
TEST (InstallManagerRunningDaws, NamelessProcessesAreLeftOut)
{
    // Overrides the platform's process listing with entries that are empty, only a suffix, only a
    // space, or real names.
    struct Listing : ScopedPlatform
    {
        juce::StringArray runningApplications (const juce::StringArray&) override
        {
            return { "", ".exe", " ", "reaper.exe", "Studio One.exe" };
        }
    } platform;

    // The ".exe" suffix is dropped, and any entry that is empty or blank after that is left out.
    EXPECT_EQ (InstallManager::runningDaws(), juce::StringArray ({ "reaper", "Studio One" }));
}
