/*
 * Exercises SelfUpdate end to end against a FakeVendorServer, a StandInSystem and several
 * purpose-built servers: a check fetches the latest release, and downloadAndInstall requests a
 * download grant, fetches the package, verifies digest, size and signature, and then runs the
 * installer. The SelfUpdateTest fixture builds Settings, Log, ApiClient and SelfUpdate in member
 * order, with the API base pointed at the fake server through an environment variable, and counts
 * change broadcasts. Results arrive asynchronously, so helpers pump the message loop until a
 * callback has fired. Shutdown tests destroy the updater mid-job and then check that no callback,
 * log line, request or file follows.
 */
#include "SelfUpdate.h"

#include "ErrorMapping.h"
#include "Settings.h"

#include "support/ApiClientTestAccess.h"
#include "support/FakeVendorServer.h"
#include "support/HostileServer.h"
#include "support/HttpTransportTestAccess.h"
#include "support/StandInSystem.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"
#include "support/TlsTestServer.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <optional>
#include <thread>

using namespace vsk;
using namespace vsk::test;

namespace
{
// The latest path is fetched with GET plus a platform and arch query; the grant path is requested
// with POST.
const juce::String latestPath = "/api/v2/license-manager/latest";
const juce::String grantPath = "/api/v2/license-manager/download";
const juce::String packageName = "VeskLicenseManager-1.0.8.pkg";
const juce::String installedText = "The update has been installed. Please restart VESK License Manager.";
const juce::String verificationFailed = "Installer verification failed.";
const juce::String vendorTeam = "VESK123456";

// The returned var holds the new DynamicObject by reference count, so nothing is deleted by hand;
// a key given twice keeps the later value, because setProperty overwrites.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> pairs)
{
    auto* result = new juce::DynamicObject();
    for (const auto& [key, value] : pairs)
        result->setProperty (key, value);
    return juce::var (result);
}

// Only the team varies between tests, so a signature naming any other team ends in the "signed by
// an unexpected team" failure.
juce::var signatureOf (const juce::String& team)
{
    return object ({ { "type", "developer_id" }, { "team_id", team }, { "notarized", true } });
}

// Tests derive several cases from one shared release or grant; since a var holding an object
// shares that object, editing it in place would leak a change into every later case.
juce::var with (juce::var json, const char* key, const juce::var& value)
{
    json = juce::JSON::parse (juce::JSON::toString (json)); // a copy, not a second reference
    // getDynamicObject returns null unless the parsed value is an object, so json must be a JSON
    // object.
    json.getDynamicObject()->setProperty (key, value);
    return json;
}

juce::var without (juce::var json, const char* key)
{
    json = juce::JSON::parse (juce::JSON::toString (json));
    json.getDynamicObject()->removeProperty (key);
    return json;
}

// Every file below a folder, relative to it, sorted. (JUCE's iterators skip names made only
// of dots, which a server may well send.)
juce::StringArray filesBelow (const juce::File& folder)
{
    // The error_code overloads keep a missing folder from throwing: the loop simply ends and the
    // list stays empty, which is what tests expect after a folder was deleted or never made.
    juce::StringArray names;
    std::error_code error;
    const std::filesystem::path root (folder.getFullPathName().toStdString());
    // Only regular files are listed, so an empty downloads folder and an absent one both compare
    // equal to an empty array.
    for (std::filesystem::recursive_directory_iterator it (root, error), end; ! error && it != end; it.increment (error))
        if (it->is_regular_file())
            names.add (juce::String (std::filesystem::relative (it->path(), root).string()));
    // Sorting makes the comparison independent of the order in which the directory walk returns
    // entries.
    names.sort (false);
    return names;
}

// JUCE delivers change messages asynchronously on the message thread and merges those sent close
// together, so the count is only meaningful after the loop has been pumped.
struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

// What one downloadAndInstall delivered, in order.
struct InstallRun
{
    // Each entry is a step text with its fraction; steps that have no percentage carry -1.0, and
    // download steps carry a value from 0.0 to 1.0.
    std::vector<std::pair<juce::String, double>> progress;
    // Holds ok and the message from the done callback; doneCalls shows whether that callback fired
    // more than once.
    std::optional<std::pair<bool, juce::String>> done;
    int doneCalls = 0;

    // Drops the fractions so tests can compare just the sequence of step texts.
    juce::StringArray texts() const
    {
        juce::StringArray list;
        for (const auto& step : progress)
            list.add (step.first);
        return list;
    }

    bool reached (const juce::String& text) const { return texts().contains (text); }
};

// Members are destroyed in reverse order, so changes goes before updater. log and api are
// unique_ptrs so that shutdown tests can tear them down after the updater, the way the application
// does at exit.
class SelfUpdateTest : public testing::Test
{
protected:
    // The listener is registered after all members exist, and each check is expected to broadcast
    // exactly once.
    SelfUpdateTest() { updater->addChangeListener (&changes); }

    ~SelfUpdateTest() override
    {
        // Shutdown tests reset the updater themselves after removing the listener, so it may
        // already be gone here. Otherwise it is unhooked and destroyed now, while changes still
        // exists.
        if (updater != nullptr)
            updater->removeChangeListener (&changes);
        updater.reset();
    }

    juce::File downloads() const { return Settings::downloadsDirectory(); }

    // A signed stand-in package of the manager, big enough to arrive in several chunks.
    juce::MemoryBlock buildPackage (const juce::String& version, const SigningIdentity* signer)
    {
        juce::MemoryBlock noise (600000);
        juce::Random (42).fillBitsRandomly (noise.getData(), noise.getSize());
        const auto file = system.buildPackage (
            "build-" + version + ".pkg",
            { StandInSystem::component ("com.vesk.licensemanager", version, "Applications",
                                        { { "VESK License Manager.app/Contents/Info.plist", "plist " + version },
                                          { "VESK License Manager.app/Contents/Resources/data.txt",
                                            juce::String::toHexString (noise.getData(), (int) noise.getSize(), 0) } }) },
            signer);
        juce::MemoryBlock bytes;
        // The package goes through the system and is read back from disk, so the digest and size
        // are computed from exactly the bytes that will be served.
        file.loadFileAsData (bytes);
        return bytes;
    }

    // The digest and size are computed from bytes, so verification passes unless a test overwrites
    // one of these fields.
    juce::var releaseFor (const juce::String& version, const juce::MemoryBlock& bytes)
    {
        return object ({ { "version", version },
                         { "filename", packageName },
                         { "sha256", juce::SHA256 (bytes).toHexString() },
                         { "size", (juce::int64) bytes.getSize() },
                         { "release_notes", "Fixes." },
                         { "signature_info", signatureOf (vendorTeam) } });
    }

    // Puts the package on the server and returns its grant (url, filename, sha256, size, ...;
    // no signature).
    juce::var servePackage (const juce::MemoryBlock& bytes) { return server.servePackage (packageName, bytes, "1.0.8"); }

    // A release 1.0.8 with its grant, as the vendor normally offers them.
    void offerUpdate (const juce::MemoryBlock& bytes)
    {
        // The release is set before the grant; the grant's URL comes from servePackage, which also
        // places the bytes on the server.
        server.setRelease (releaseFor ("1.0.8", bytes));
        server.setReleaseGrant (servePackage (bytes));
    }

    // On timeout the EXPECT has already failed, and a default State is returned so the caller can
    // continue.
    SelfUpdate::State checkNow()
    {
        std::optional<SelfUpdate::State> result;
        updater->check ([&result] (SelfUpdate::State state) { result = state; });
        EXPECT_TRUE (pumpUntil ([&] { return result.has_value(); }));
        // The done callback runs before the change broadcast, so without this pump changes.count
        // would lag one behind.
        pumpFor (30); // the change message follows the callback
        return result.value_or (SelfUpdate::State {});
    }

    void startInstall (InstallRun& run)
    {
        // Both callbacks capture run by reference, so run must outlive anything the updater
        // delivers. Shutdown tests keep it on their stack and verify that nothing arrives after
        // the reset.
        updater->downloadAndInstall ([&run] (const juce::String& text, double fraction) { run.progress.emplace_back (text, fraction); },
                                     [&run] (bool ok, const juce::String& message)
                                     {
                                         run.done = std::make_pair (ok, message);
                                         ++run.doneCalls;
                                     });
    }

    InstallRun install()
    {
        InstallRun run;
        startInstall (run);
        // Up to 30 s are allowed, because a full run builds, verifies and installs a package of
        // over a megabyte.
        EXPECT_TRUE (pumpUntil ([&] { return run.done.has_value(); }, 30000));
        pumpFor (30);
        return run;
    }

    juce::StringArray logLines (const juce::String& category) const
    {
        juce::StringArray lines;
        // Each kept line loses the text before its first space, leaving the level, the category
        // and the message, for example "INFO  [selfupdate] package verified, launching installer".
        for (const auto& line : readLines (logFolder.path().getChildFile ("vsk.log")))
            if (line.contains ("[" + category + "]"))
                lines.add (line.fromFirstOccurrenceOf (" ", false, false));
        return lines;
    }

    TempHome home;
    FakeVendorServer server;
    // Declared after server, whose URL it needs, and before api, so the ApiClient is constructed
    // while the variable is already set.
    ScopedEnv apiBase { "VESK_API_BASE", server.baseUrl() };
    StandInSystem system;
    Settings settings;
    TempDir logFolder;
    std::unique_ptr<Log> log = std::make_unique<Log> (logFolder.path(), "vsk.log");
    std::unique_ptr<ApiClient> api = std::make_unique<ApiClient> (settings, *log);
    std::unique_ptr<SelfUpdate> updater = std::make_unique<SelfUpdate> (*api, *log);
    ChangeCounter changes;
    // Its team is vendorTeam, the team that releaseFor names in signature_info.
    SigningIdentity vendor = system.createIdentity ("Vesk Audio", vendorTeam, true);
};

//==============================================================================
TEST_F (SelfUpdateTest, NothingHappensBeforeTheFirstCheck)
{
    // A check started on its own at construction would have time to reach the server within this
    // pause; the empty request list shows that none ran.
    pumpFor (100);
    const auto state = updater->getState();
    EXPECT_FALSE (state.checked);
    EXPECT_FALSE (state.updateAvailable);
    EXPECT_EQ (state.release.version, "");
    EXPECT_EQ (state.error, "");
    EXPECT_TRUE (server.requests().empty());
}

TEST_F (SelfUpdateTest, ACheckComparesTheLatestReleaseWithTheRunningVersion)
{
    // The rows show that equal or older versions, an empty version and a missing version all count
    // as up to date. "1.1" and the pre-release "1.0.7-beta2" count as available, although the
    // plain "1.0.7" does not.
    const struct
    {
        juce::var release;
        bool updateAvailable;
        const char* line;
    } cases[] = {
        { object ({ { "version", "1.0.7" } }), false, "latest 1.0.7 (up to date)" },
        { object ({ { "version", "1.0.8" } }), true, "latest 1.0.8 (update available)" },
        { object ({ { "version", "1.0.7-beta2" } }), true, "latest 1.0.7-beta2 (update available)" },
        { object ({ { "version", "1.0.6" } }), false, "latest 1.0.6 (up to date)" },
        { object ({ { "version", "1.1" } }), true, "latest 1.1 (update available)" },
        { object ({ { "version", "" } }), false, "latest  (up to date)" },
        { object ({ { "filename", "VeskLicenseManager.pkg" } }), false, "latest  (up to date)" },
    };

    int expectedChanges = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::JSON::toString (c.release, true).toStdString());
        server.setRelease (c.release);
        // Cleared on each pass so that requestsTo sees only this check's request and the size of 1
        // is exact.
        server.clearRequests();

        const auto state = checkNow();

        EXPECT_TRUE (state.checked);
        EXPECT_EQ (state.updateAvailable, c.updateAvailable);
        EXPECT_EQ (state.release.version, c.release["version"].toString());
        EXPECT_EQ (state.error, "");
        // Reading getState right after done returns must already show the new result.
        EXPECT_EQ (updater->getState().updateAvailable, c.updateAvailable) << "the state is stored before done";
        EXPECT_EQ (logLines ("selfupdate").strings.getLast(), juce::String ("INFO  [selfupdate] ") + c.line);
        // One broadcast per check, so the count rises by exactly one on each row.
        EXPECT_EQ (changes.count, ++expectedChanges);

        const auto requests = server.requestsTo ("GET", latestPath);
        ASSERT_EQ (requests.size(), 1u);
        // A check is anonymous, carrying no Authorization header even though the ApiClient could
        // hold tokens.
        EXPECT_EQ (requests[0].path, latestPath + "?platform=macos&arch=x64");
        EXPECT_FALSE (requests[0].hasHeader ("Authorization"));
    }
}

TEST_F (SelfUpdateTest, AFailedCheckAfterASuccessfulOneDropsTheReleaseAndKeepsTheMessage)
{
    server.setRelease (object ({ { "version", "1.0.8" }, { "sha256", "ab" }, { "size", 10 } }));
    ASSERT_TRUE (checkNow().updateAvailable);

    // The scripted error answers only the next request; the first check has already used the plain
    // release.
    server.script ("GET", latestPath, FakeResponse::error (429, "rate_limited", "Too many requests."));
    const auto state = checkNow();

    EXPECT_TRUE (state.checked);
    EXPECT_FALSE (state.updateAvailable);
    EXPECT_EQ (state.release.version, "");
    EXPECT_EQ (state.release.sha256, "");
    EXPECT_EQ (state.release.size, 0);
    // The server's error code is turned into a user-facing message by ErrorMapping, while the log
    // records only "check failed".
    EXPECT_EQ (state.error, ErrorMapping::messageForCode ("rate_limited"));
    EXPECT_NE (state.error, "");
    EXPECT_FALSE (updater->getState().updateAvailable) << "the banner must hide";
    EXPECT_EQ (updater->getState().error, state.error);
    EXPECT_EQ (logLines ("selfupdate").strings.getLast(), "WARN  [selfupdate] check failed");
    // One broadcast for the successful check and one for the failure.
    EXPECT_EQ (changes.count, 2);
}

TEST_F (SelfUpdateTest, TwoChecksRunOneAfterTheOtherAndEachDeliversItsOwnResult)
{
    server.script ("GET", latestPath, FakeResponse::json (200, object ({ { "version", "1.0.8" } })).withDelay (300));
    // The second answer is slow too: change messages sent close together are merged into one.
    server.script ("GET", latestPath, FakeResponse::json (200, object ({ { "version", "1.0.7" } })).withDelay (200));

    juce::StringArray events;
    const auto record = [&events] (const char* name)
    {
        return [&events, name] (SelfUpdate::State state)
        { events.add (juce::String (name) + " " + state.release.version + (state.updateAvailable ? " newer" : " same")); };
    };
    // The second check is issued at once. If both ran together, the 200 ms answer would arrive
    // before the 300 ms one and the event order would flip. Run in series, the first is answered
    // at about 300 ms and the second at about 500 ms.
    updater->check (record ("first"));
    updater->check (record ("second"));
    ASSERT_TRUE (pumpUntil ([&] { return events.size() == 2; }));
    pumpFor (50);

    EXPECT_EQ (events, (juce::StringArray { "first 1.0.8 newer", "second 1.0.7 same" }));
    const auto requests = server.requestsTo ("GET", latestPath);
    ASSERT_EQ (requests.size(), 2u);
    // 250 rather than 300 leaves room for timer slack while still ruling out two concurrent
    // requests.
    EXPECT_GE (requests[1].receivedAtMs - requests[0].receivedAtMs, 250.0) << "the second request waits for the first";
    EXPECT_EQ (updater->getState().release.version, "1.0.7");
    EXPECT_EQ (changes.count, 2);
}

TEST_F (SelfUpdateTest, AnUpdateGoesThroughEveryStepAndInstallsThePackage)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    offerUpdate (bytes);
    ASSERT_TRUE (checkNow().updateAvailable);
    // A signed-in session must not lend its token to the manager's own download.
    ApiClientTestAccess::setTokens (*api, { "at-secret-token", "rt-secret-token", 0 });
    // Cleared after the check, so the request lists below hold only the install's grant and
    // download.
    server.clearRequests();
    const auto changesBefore = changes.count;

    const auto run = install();

    ASSERT_TRUE (run.done.has_value());
    EXPECT_EQ (*run.done, std::make_pair (true, installedText));
    EXPECT_EQ (run.doneCalls, 1);

    // "Requesting download...", the percentages, "Verifying package...", "Installing update...".
    const auto texts = run.texts();
    ASSERT_GE (texts.size(), 5);
    EXPECT_EQ (run.progress.front(), std::make_pair (juce::String ("Requesting download..."), -1.0));
    EXPECT_EQ (run.progress[run.progress.size() - 2], std::make_pair (juce::String ("Verifying package..."), -1.0));
    EXPECT_EQ (run.progress.back(), std::make_pair (juce::String ("Installing update..."), -1.0));
    // This is a ceiling division: a package of two and a half chunks needs 3 chunks. The progress
    // list then has 3 + 3 entries, namely the request step, 3 download steps, the verify step and
    // the install step.
    const auto chunks = (bytes.getSize() + DownloadManager::chunkSize - 1) / DownloadManager::chunkSize;
    ASSERT_EQ (run.progress.size(), chunks + 3);
    ASSERT_GE (chunks, 3u);
    double previous = 0.0;
    // Visits only the download entries, which lie between the first step and the last two. Each
    // text truncates the fraction, so 0.4567 reads "Downloading 45%".
    for (size_t i = 1; i + 2 < run.progress.size(); ++i)
    {
        const auto& [text, fraction] = run.progress[i];
        EXPECT_GT (fraction, previous);
        EXPECT_EQ (text, "Downloading " + juce::String ((int) (fraction * 100.0)) + "%");
        previous = fraction;
    }
    EXPECT_EQ (run.progress[run.progress.size() - 3], std::make_pair (juce::String ("Downloading 100%"), 1.0));

    // Installed through the stand-in installer, from the downloads folder, where it stays.
    const auto receipt = system.receipt ("com.vesk.licensemanager");
    ASSERT_TRUE (receipt.has_value());
    EXPECT_EQ (receipt->version, "1.0.8");
    const auto package = downloads().getChildFile (packageName);
    // The package stays in the downloads folder after a successful install, and nothing else is
    // written there.
    EXPECT_EQ (filesBelow (downloads()), juce::StringArray { packageName });
    const auto installerRuns = system.calls ("installer");
    ASSERT_EQ (installerRuns.size(), 1);
    EXPECT_EQ (installerRuns[0], (juce::StringArray { "-pkg", package.getFullPathName(), "-target", "/" }));

    // The client header only: no token, no client id.
    const auto grantRequests = server.requestsTo ("POST", grantPath);
    ASSERT_EQ (grantRequests.size(), 1u);
    EXPECT_FALSE (grantRequests[0].hasHeader ("Authorization"));
    EXPECT_EQ (grantRequests[0].json()["platform"].toString(), "macos");
    EXPECT_EQ (grantRequests[0].json()["arch"].toString(), "x64");
    const auto downloadRequests = server.requestsTo ("GET", "/files/" + packageName);
    ASSERT_EQ (downloadRequests.size(), 1u);
    EXPECT_EQ (downloadRequests[0].header ("X-Vesk-Client"), api->clientHeader());
    EXPECT_FALSE (downloadRequests[0].hasHeader ("Authorization"));
    EXPECT_FALSE (downloadRequests[0].hasHeader ("X-Vesk-Client-Id"));

    EXPECT_EQ (logLines ("selfupdate").strings.getLast(), "INFO  [selfupdate] package verified, launching installer");
    EXPECT_EQ (logLines ("download"), juce::StringArray { "INFO  [download] completed " + packageName + " ("
                                                          + juce::String ((juce::int64) bytes.getSize()) + " bytes)" });
    // Installing neither clears the update flag nor broadcasts a change.
    EXPECT_TRUE (updater->getState().updateAvailable) << "installing changes no state";
    EXPECT_EQ (changes.count, changesBefore);
}

TEST_F (SelfUpdateTest, WhatTheGrantLacksIsTakenFromTheLastCheck)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    const auto release = releaseFor ("1.0.8", bytes);
    const auto grant = servePackage (bytes);
    // A grant without a digest and with a size of 0 makes the updater take both values from the
    // release it remembers from the last check; a size of 0 counts as unknown.
    const auto bareGrant = with (without (grant, "sha256"), "size", 0);

    const struct
    {
        const char* name;
        juce::var release;
        juce::var grant;
        bool ok;
        juce::String logLine; // the last selfupdate line
    } cases[] = {
        { "digest, size and signature from the release", release, bareGrant, true,
          "INFO  [selfupdate] package verified, launching installer" },
        { "the release's digest is the one checked", with (release, "sha256", juce::String::repeatedString ("0", 64)),
          bareGrant, false, "ERROR [selfupdate] checksum: sha256 mismatch" },
        { "the release's size is the one checked", with (release, "size", (juce::int64) bytes.getSize() + 1), bareGrant,
          false,
          "ERROR [selfupdate] checksum: size " + juce::String ((juce::int64) bytes.getSize()) + " != expected "
              + juce::String ((juce::int64) bytes.getSize() + 1) },
        { "the release's signature is the one checked", with (release, "signature_info", signatureOf ("OTHER99999")),
          bareGrant, false, "ERROR [selfupdate] signature: signed by an unexpected team" },
        { "the grant's own values win", with (with (release, "signature_info", signatureOf ("OTHER99999")), "sha256", "00"),
          with (grant, "signature_info", signatureOf (vendorTeam)), true,
          "INFO  [selfupdate] package verified, launching installer" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setRelease (c.release);
        server.setReleaseGrant (c.grant);
        // Each pass checks again so that the remembered release is this row's release.
        checkNow();

        const auto run = install();

        ASSERT_TRUE (run.done.has_value());
        EXPECT_EQ (run.done->first, c.ok);
        EXPECT_EQ (run.done->second, c.ok ? installedText : verificationFailed);
        EXPECT_EQ (logLines ("selfupdate").strings.getLast(), c.logLine);
    }
}

TEST_F (SelfUpdateTest, APackageThatFailsACheckIsDeletedAndNeverInstalled)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    // Built from the same seed, this package has the same payload; only the missing signature sets
    // it apart.
    const auto unsignedBytes = buildPackage ("1.0.8", nullptr);
    const auto grant = servePackage (bytes);

    struct Case
    {
        const char* name;
        juce::var grant;
        juce::String logLine;
    };
    const Case cases[] = {
        { "no digest from anyone", without (grant, "sha256"), "ERROR [selfupdate] checksum: the server supplied no checksum" },
        { "wrong digest", with (grant, "sha256", juce::SHA256 (unsignedBytes).toHexString()),
          "ERROR [selfupdate] checksum: sha256 mismatch" },
        { "wrong size", with (grant, "size", (juce::int64) bytes.getSize() + 1000),
          "ERROR [selfupdate] checksum: size " + juce::String ((juce::int64) bytes.getSize()) + " != expected "
              + juce::String ((juce::int64) bytes.getSize() + 1000) },
        { "unsigned", server.servePackage ("unsigned.pkg", unsignedBytes, "1.0.8"),
          "ERROR [selfupdate] signature: pkgutil: the package is not signed or the signature is invalid" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setReleaseGrant (c.grant);

        // Without a check there is no remembered release, so a field the grant lacks stays
        // missing.
        const auto run = install(); // no check before: nothing to fill the gaps with

        ASSERT_TRUE (run.done.has_value());
        EXPECT_EQ (*run.done, std::make_pair (false, verificationFailed));
        // Failure stops after the verify step; the install step is never reported.
        EXPECT_EQ (run.texts().strings.getLast(), "Verifying package...");
        EXPECT_EQ (logLines ("selfupdate").strings.getLast(), c.logLine);
        // A package that fails verification is removed from the downloads folder.
        EXPECT_EQ (filesBelow (downloads()), juce::StringArray());
        EXPECT_EQ (system.calls ("installer").size(), 0);
    }
}

TEST_F (SelfUpdateTest, AServerSentFileNameLandsOnlyDirectlyInsideTheDownloadsFolder)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    const auto grant = servePackage (bytes);
    const auto absolute = home.path().getChildFile ("elsewhere/abs.pkg").getFullPathName();

    const struct
    {
        juce::String sent;
        juce::String saved;
    } cases[] = {
        { "VeskLicenseManager-1.0.8.pkg", "VeskLicenseManager-1.0.8.pkg" },
        { "../../x.pkg", "x.pkg" },
        { absolute, "abs.pkg" },
        { "sub\\dir\\win.pkg", "win.pkg" },
        { "..\\..\\mixed/..\\m.pkg", "m.pkg" },
        { "", "VeskLicenseManager_update.pkg" },
        { ".", "VeskLicenseManager_update.pkg" },
        { "..", "VeskLicenseManager_update.pkg" },
        { "a/b/..", "VeskLicenseManager_update.pkg" },
        { "folder/", "VeskLicenseManager_update.pkg" },
        { "...", "VeskLicenseManager_update.pkg" },
        { "~", "~" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("sent: \"" + c.sent.toStdString() + "\"");
        // Clearing the folder each pass means filesBelow sees only this row's file.
        downloads().deleteRecursively();
        server.setReleaseGrant (with (grant, "filename", c.sent));

        const auto run = install();

        ASSERT_TRUE (run.done.has_value());
        EXPECT_EQ (*run.done, std::make_pair (true, installedText));
        EXPECT_EQ (filesBelow (downloads()), juce::StringArray { c.saved });
        // The whole temporary home is scanned so that a name escaping the downloads folder would
        // still be found; the two files expected to exist are removed from the list first.
        auto everywhere = filesBelow (home.path());
        const auto appData = settings.appDataDirectory().getRelativePathFrom (home.path());
        everywhere.removeString (appData + "/downloads/" + c.saved);
        everywhere.removeString (appData + "/settings.json");
        EXPECT_EQ (everywhere, juce::StringArray()) << "nothing may land outside the downloads folder";
    }
    // One grant request per row shows that every row ran its own install.
    EXPECT_EQ (server.requestsTo ("POST", grantPath).size(), std::size (cases));
}

TEST_F (SelfUpdateTest, TheInstallersOutcomeDecidesTheMessageAndThePackageStays)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    offerUpdate (bytes);

    const struct
    {
        const char* name;
        bool cancelPrompt;
        std::optional<int> exitCode;
        const char* message;
        const char* logLine;
    } cases[] = {
        { "password prompt cancelled", true, std::nullopt, "Administrator permission is required.",
          "ERROR [selfupdate] installer exit 1 and printed: execution error: User canceled. (-128)" },
        { "installer code 1", false, 1, "Installation failed. (installer code 1)", "ERROR [selfupdate] installer exit 1" },
        { "installer code 2", false, 2, "Installation failed. (installer code 2)", "ERROR [selfupdate] installer exit 2" },
        { "installer code 5", false, 5, "Installation failed. (installer code 5)", "ERROR [selfupdate] installer exit 5" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        system.cancelAdminPrompt (c.cancelPrompt);
        system.setInstallerExitCode (c.exitCode);

        const auto run = install();

        ASSERT_TRUE (run.done.has_value());
        EXPECT_EQ (*run.done, std::make_pair (false, juce::String (c.message)));
        EXPECT_EQ (run.texts().strings.getLast(), "Installing update...");
        // Compared by prefix, because the log line may continue with the installer's printed
        // output.
        EXPECT_TRUE (logLines ("selfupdate").strings.getLast().startsWith (c.logLine)) << logLines ("selfupdate").joinIntoString ("\n");
        // After a failed install the verified package stays in the downloads folder, and no
        // receipt is recorded.
        EXPECT_EQ (filesBelow (downloads()), juce::StringArray { packageName });
        EXPECT_FALSE (system.receipt ("com.vesk.licensemanager").has_value());
    }
}

TEST_F (SelfUpdateTest, ARefusedGrantOrAFailedDownloadEndsWithTheirTexts)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);

    // The refusal arrives as an error code, which ErrorMapping turns into the done message; the
    // updater writes no selfupdate line for it.
    server.script ("POST", grantPath, FakeResponse::error (403, "installer_disabled", "Withdrawn."));
    auto run = install();
    EXPECT_EQ (*run.done, std::make_pair (false, ErrorMapping::messageForCode ("installer_disabled")));
    EXPECT_EQ (run.texts(), juce::StringArray { "Requesting download..." });
    EXPECT_EQ (logLines ("selfupdate"), juce::StringArray()) << "no line of its own";

    // The grant is valid, but its URL names a file the server does not have, so the download fails
    // with HTTP 404 and leaves no file.
    server.setReleaseGrant (with (servePackage (bytes), "url", server.origin() + "/files/gone.pkg"));
    run = install();
    EXPECT_EQ (*run.done, std::make_pair (false, juce::String ("Unable to download installer.")));
    EXPECT_EQ (run.texts(), juce::StringArray { "Requesting download..." });
    EXPECT_EQ (logLines ("download"), juce::StringArray { "WARN  [download] failed: HTTP 404" });
    EXPECT_EQ (filesBelow (downloads()), juce::StringArray());
}

TEST_F (SelfUpdateTest, WithoutAnySizeTheDownloadShowsZeroPercent)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    StreamingServer files;
    files.serve ("/chunked.pkg", { bytes, false });
    // The size is removed from both the release and the grant, so the updater has no total from
    // which to derive a fraction.
    server.setRelease (with (releaseFor ("1.0.8", bytes), "size", 0));
    server.setReleaseGrant (with (with (servePackage (bytes), "size", 0), "url", files.url ("/chunked.pkg")));
    checkNow();

    const auto run = install();

    EXPECT_EQ (*run.done, std::make_pair (true, installedText));
    int downloading = 0;
    for (const auto& [text, fraction] : run.progress)
        if (text.startsWith ("Downloading"))
        {
            ++downloading;
            EXPECT_EQ (text, "Downloading 0%");
            EXPECT_EQ (fraction, 0.0);
        }
    // The package spans at least three chunks, and each chunk reports "Downloading 0%" with
    // fraction 0.0.
    EXPECT_GE (downloading, 3);
}

TEST_F (SelfUpdateTest, ShutdownDuringTheDownloadCancelsItAndDropsEverythingQueued)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    StreamingServer files;
    files.serve ("/slow.pkg", { bytes, true, DownloadManager::chunkSize + 1000 });
    server.setRelease (releaseFor ("1.0.8", bytes));
    server.setReleaseGrant (with (servePackage (bytes), "url", files.url ("/slow.pkg")));

    InstallRun run;
    startInstall (run);
    std::optional<SelfUpdate::State> checked;
    // Jobs run one at a time, so this check waits in the queue behind the install.
    updater->check ([&checked] (SelfUpdate::State state) { checked = state; }); // queued behind the install
    ASSERT_TRUE (files.waitUntilHolding (10000));
    // Waits until a download step has been delivered, so that delivered counts progress from a
    // download that is truly under way.
    ASSERT_TRUE (pumpUntil ([&] { return run.reached ("Downloading 0%") || run.progress.size() >= 2; }));
    const auto delivered = run.progress.size();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    updater->removeChangeListener (&changes);
    // Resetting the updater is the shutdown. It must abort the download, discard the queued check
    // and deliver nothing more.
    updater.reset();
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;
    pumpFor (500);

    EXPECT_LT (took, 5000.0) << "the download must stop at once, not after the 8 s wait";
    EXPECT_FALSE (run.done.has_value()) << "nothing is shown after shutdown";
    EXPECT_EQ (run.progress.size(), delivered);
    EXPECT_FALSE (checked.has_value());
    // The queued check never ran, so the latest endpoint saw no request at all.
    EXPECT_EQ (server.count ("GET", latestPath), 0) << "queued jobs never run";
    EXPECT_EQ (filesBelow (downloads()), juce::StringArray()) << "no partial package or temporary file";
    EXPECT_EQ (system.calls ("installer").size(), 0);
}

TEST_F (SelfUpdateTest, AHostileServerOrTheUsersCancelEndsTheUpdateWithinItsBoundAndLeavesNoFile)
{
    using Behaviour = HostileServer::Behaviour;
    HostileServer drip (Behaviour::dripFeed), huge (Behaviour::hugeJson), endless (Behaviour::endlessBody);
    TlsTestServer secure;
    // Trust in the test server's certificate is limited to this scope, so the https leg of the
    // redirect case can connect.
    const HttpTransportTestAccess::ScopedTrust trust (secure.certificateFile());
    const auto bytes = buildPackage ("1.0.8", &vendor);
    const auto grant = servePackage (bytes);
    secure.redirect ("/down.pkg", grant["url"].toString());

    const juce::String networkText = "Unable to contact the VESK licensing server.";

    struct Case
    {
        const char* name;
        HostileServer* grantServer; // answers the grant request instead of the vendor
        juce::String packageUrl;    // the grant's URL, when the grant comes from the vendor
        bool cancel;                // the user presses Cancel once the drip-fed request has arrived
        juce::String message;
    };
    // Each row ends with its own message: a cancel during the grant gives "Cancelled.", a cancel
    // during the download gives "Download cancelled.", an oversized grant gives the network text,
    // a body without end fails verification, and an https-to-http redirect fails the download.
    const Case cases[] = {
        { "grant drip-fed, cancelled", &drip, {}, true, "Cancelled." },
        { "grant of 20 MB", &huge, {}, false, networkText },
        { "package drip-fed, cancelled", nullptr, drip.url ("/p.pkg"), true, "Download cancelled." },
        { "package without end", nullptr, endless.url ("/p.pkg"), false, "Installer verification failed." },
        { "package redirected from https to http", nullptr, secure.url ("/down.pkg"), false,
          "Unable to download installer." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setReleaseGrant (c.packageUrl.isNotEmpty() ? with (grant, "url", c.packageUrl) : grant);
        std::optional<ScopedEnv> hostileBase;
        // Grant rows send the API base to the misbehaving server for this pass only; the optional
        // restores the variable when the pass ends.
        if (c.grantServer != nullptr)
            hostileBase.emplace ("VESK_API_BASE", c.grantServer->url ("/api/v2"));

        // Which text a cancel ends with depends on the stage it meets, so the cancel waits for
        // the drip-fed request to arrive rather than for a time a loaded machine may not keep.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const int requestsBefore = drip.requests();
        std::atomic<bool> finished { false };
        std::thread canceller (
            [&]
            {
                // The loop also ends when the install finishes, so rows without a cancel, or with
                // a run that finished early, never leave the thread spinning.
                while (c.cancel && ! finished && drip.requests() == requestsBefore)
                    juce::Thread::sleep (5);
                if (c.cancel)
                    updater->cancel();
            });
        const auto run = install();
        finished = true;
        canceller.join();

        // Each row must end within about 3 s, scaled by boundUnderLoad for a busy machine.
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, boundUnderLoad (3000.0));
        ASSERT_TRUE (run.done.has_value());
        EXPECT_EQ (*run.done, std::make_pair (false, c.message));
        EXPECT_EQ (filesBelow (downloads()), juce::StringArray());
        EXPECT_EQ (system.calls ("installer").size(), 0);
    }

    // A cancel belongs to the update it was meant for: the next one runs.
    server.setReleaseGrant (grant);
    // A cancel does not carry over, so the next update installs normally.
    EXPECT_EQ (*install().done, std::make_pair (true, installedText));
}

TEST_F (SelfUpdateTest, ShutdownDuringADripFedCheckReturnsAtOnce)
{
    HostileServer drip (HostileServer::Behaviour::dripFeed);
    // The check goes to the drip-feeding server, so its request hangs partway through.
    const ScopedEnv base ("VESK_API_BASE", drip.url ("/api/v2"));
    std::optional<SelfUpdate::State> checked;
    updater->check ([&checked] (SelfUpdate::State state) { checked = state; });
    ASSERT_TRUE (pumpUntil ([&] { return drip.requests() == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    updater->removeChangeListener (&changes);
    updater.reset();
    // The check's request is stopped rather than waited out, so the reset returns within 2 s.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 2000.0);
    pumpFor (200);
    EXPECT_FALSE (checked.has_value());
    // After shutdown the request is not retried.
    EXPECT_EQ (drip.requests(), 1) << "no further attempt";
}

TEST_F (SelfUpdateTest, ShutdownWhileTheAdministratorPromptIsOpenLeavesTheWorkerBehindUntouched)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    offerUpdate (bytes);
    // Keeps the administrator prompt open, so the installer step blocks.
    system.holdAdminPrompt (true);

    InstallRun run;
    startInstall (run);
    ASSERT_TRUE (pumpUntil ([&] { return run.reached ("Installing update...") && system.calls ("osascript").size() == 1; },
                            30000));
    // A short pause after the prompt has started, so the install job is blocked inside the prompt
    // when the reset begins.
    juce::Thread::sleep (100);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    updater->removeChangeListener (&changes);
    updater.reset();
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;

    // The reset waits for the running job for shutdownWaitMs and then returns without it. The two
    // bounds leave 100 ms of slack below and 3 s above.
    EXPECT_GE (took, SelfUpdate::shutdownWaitMs - 100.0) << "the running job gets its 8 s";
    EXPECT_LT (took, SelfUpdate::shutdownWaitMs + 3000.0) << "and no more";

    // The rest of the application goes away, as at shutdown; then the user answers the prompt.
    api.reset();
    log.reset();
    const auto logAfterShutdown = logFolder.path().getChildFile ("vsk.log").loadFileAsString();
    system.holdAdminPrompt (false);
    ASSERT_TRUE (pumpUntil ([&] { return system.receipt ("com.vesk.licensemanager").has_value(); }, 20000))
        << "the installer run goes on without the service";
    pumpFor (500);

    EXPECT_FALSE (run.done.has_value());
    // The log file is byte-for-byte unchanged after shutdown, showing that the job wrote nothing
    // once the service had gone.
    EXPECT_EQ (logFolder.path().getChildFile ("vsk.log").loadFileAsString(), logAfterShutdown);
}

TEST_F (SelfUpdateTest, AGrantRequestInFlightAtShutdownIsStoppedAndTheJobTouchesNothingAfterwards)
{
    const auto bytes = buildPackage ("1.0.8", &vendor);
    // The 9500 ms delay is longer than the shutdown wait, so a reset that merely waited would take
    // over 8 s.
    server.script ("POST", grantPath, FakeResponse::json (200, servePackage (bytes)).withDelay (9500));

    InstallRun run;
    startInstall (run);
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("POST", grantPath) == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    updater->removeChangeListener (&changes);
    updater.reset();
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;

    // The grant request uses the API client: the service may not go before it has returned,
    // and it returns at once because shutdown stops it.
    EXPECT_LT (took, 2000.0);
    api.reset();
    log.reset();
    const auto logAfterShutdown = logFolder.path().getChildFile ("vsk.log").loadFileAsString();
    pumpFor (300);

    EXPECT_FALSE (run.done.has_value());
    EXPECT_EQ (logFolder.path().getChildFile ("vsk.log").loadFileAsString(), logAfterShutdown);
    // Shutdown stopped the job before it reached the download, so no request for the package file
    // arrived and no file was written.
    EXPECT_EQ (server.count ("GET", "/files/" + packageName), 0) << "the download is cancelled before it starts";
    EXPECT_EQ (filesBelow (downloads()), juce::StringArray());
}

} // namespace
