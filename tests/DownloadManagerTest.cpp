/*
 * Exercises the download manager end to end against local HTTP servers and real files in temporary
 * folders. The `fetch` helper drives `DownloadManager::download` and records each progress report.
 * It can also run a hook after each report, which lets a test cancel from inside a transfer.
 * Further groups cover the sweep that a start of `InstallManager` performs on leftover unfinished
 * files, the SHA-256 digest, the checksum verifier and the signature verifier. The verifiers
 * delete a rejected package, and several tests assert that.
 */
#include "DownloadManager.h"

#include "BuildConfig.h"
#include "ErrorMapping.h"
#include "InstallManager.h"

#include "support/FakeVendorServer.h"
#include "support/StandInSystem.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vsk;
using namespace vsk::test;
using testing::StartsWith;

namespace
{
// One progress report is made per chunk, so the expected counts below follow from this size. The
// first test's log line of 524293 bytes for 2 * chunk + 5 means chunk is 262144.
constexpr juce::int64 chunk = DownloadManager::chunkSize;

// The seed makes the bytes the same on every run, so digests and failures can be reproduced.
juce::MemoryBlock randomBytes (size_t size, juce::int64 seed = 1)
{
    juce::MemoryBlock bytes (size);
    // Fills every byte of the block, so the content carries no pattern a bug could hide behind.
    juce::Random (seed).fillBitsRandomly (bytes.getData(), size);
    return bytes;
}

juce::String digestOf (const juce::MemoryBlock& bytes)
{
    // The reference digest used to judge what the manager wrote or computed.
    return juce::SHA256 (bytes).toHexString();
}

juce::MemoryBlock contentOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    // A missing file leaves the block empty, so a comparison with the expected bytes then fails
    // rather than throwing.
    file.loadFileAsData (bytes);
    return bytes;
}

// The names of the entries in a folder (files, folders, links), sorted.
juce::StringArray entriesIn (const juce::File& folder)
{
    juce::StringArray names;
    // Links are not followed, so a symbolic link counts as one entry of its own, even one pointing
    // at a folder or at a file outside.
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (entry.getFileName());
    // Sorting makes two listings comparable with `==` whatever order the file system returns.
    names.sort (false);
    return names;
}

// Every file below a folder, relative to it, sorted.
juce::StringArray filesBelow (const juce::File& folder)
{
    juce::StringArray names;
    // Recurses and lists only files, so an empty downloads folder, or one that was never created,
    // gives an empty array.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        names.add (entry.getFile().getRelativePathFrom (folder));
    names.sort (false);
    return names;
}

// One call of the progress callback, as (fraction, bytes received so far, announced or expected
// total).
struct ProgressCall
{
    double fraction;
    juce::int64 received;
    juce::int64 total;
};

// Each test gets a fresh temporary folder holding the log and the downloads folder. The members
// are initialised in declaration order, so the folder exists before the log and the downloader are
// built on it.
class DownloadManagerTest : public testing::Test
{
protected:
    // The destination is always a child of the downloads folder. An expected size of 0 means none
    // is given, and empty headers add no request headers.
    DownloadManager::Result fetch (const juce::String& url, const juce::String& name, juce::int64 expectedSize = 0,
                                   const juce::String& headers = {}, std::function<void()> afterChunk = {})
    {
        return downloader.download (
            url, headers, downloads.getChildFile (name), expectedSize,
            [this, afterChunk] (double fraction, juce::int64 received, juce::int64 total)
            {
                calls.push_back ({ fraction, received, total });
                if (afterChunk)
                    afterChunk();
            },
            cancel);
    }

    // The log's lines of the download category, without their time stamps.
    juce::StringArray downloadLines() const
    {
        juce::StringArray lines;
        for (const auto& line : readLines (logFolder.getChildFile ("vsk.log")))
            if (line.contains ("[download]"))
                lines.add (line.fromFirstOccurrenceOf (" ", false, false));
        return lines;
    }

    TempDir folder;
    juce::File logFolder = folder / "logs";
    Log log { logFolder, "vsk.log" };
    DownloadManager downloader { log };
    juce::File downloads = folder / "downloads";
    // Atomic because one test sets it from the main thread while a worker thread is blocked in the
    // transfer.
    std::atomic<bool> cancel { false };
    std::vector<ProgressCall> calls;
};

//==============================================================================
TEST_F (DownloadManagerTest, ATransferReplacesTheDestinationAndReportsOncePerChunkAgainstTheAnnouncedLength)
{
    // 2 * 262144 + 5 = 524293 bytes, so the last chunk carries only 5 bytes and there are three
    // reports.
    const auto bytes = randomBytes (2 * chunk + 5);
    FakeVendorServer server;
    server.serveFile ("/files/p.pkg", bytes, "application/octet-stream");
    downloads.createDirectory();
    // An older file at the destination checks that a finished transfer replaces it rather than
    // appending or failing.
    downloads.getChildFile ("p.pkg").replaceWithText ("an older package");

    const auto result = fetch (server.origin() + "/files/p.pkg", "p.pkg");

    ASSERT_TRUE (result.ok) << result.detail;
    EXPECT_EQ (result.file, downloads.getChildFile ("p.pkg"));
    EXPECT_EQ (result.error, "");
    EXPECT_EQ (result.detail, "");
    EXPECT_TRUE (contentOf (result.file) == bytes);

    const auto total = 2 * chunk + 5;
    ASSERT_EQ (calls.size(), 3u);
    // The received counts are 262144, 524288 and 524293. The fractions are those counts divided by
    // 524293, and the last is exactly 1.0.
    const juce::int64 expectedReceived[] = { chunk, 2 * chunk, total };
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ (calls[i].received, expectedReceived[i]);
        EXPECT_EQ (calls[i].total, total);
        EXPECT_DOUBLE_EQ (calls[i].fraction, (double) expectedReceived[i] / (double) total);
    }
    EXPECT_EQ (calls.back().fraction, 1.0);

    // The transfer writes to an unfinished-name file first, and that file must be gone once it has
    // become the destination.
    EXPECT_EQ (filesBelow (downloads), juce::StringArray { "p.pkg" }) << "no temporary file may be left";
    EXPECT_EQ (downloadLines(), juce::StringArray { "INFO  [download] completed p.pkg (524293 bytes)" });
}

TEST_F (DownloadManagerTest, WithoutAnyTotalEveryFractionIsZeroWhileTheCountGrows)
{
    const auto bytes = randomBytes (600000);
    StreamingServer server;
    // Served without an announced length, so the manager has no total and reports fraction 0 and
    // total 0.
    server.serve ("/chunked.pkg", { bytes, false });

    const auto result = fetch (server.url ("/chunked.pkg"), "p.pkg");

    ASSERT_TRUE (result.ok) << result.detail;
    EXPECT_TRUE (contentOf (result.file) == bytes);
    ASSERT_EQ (calls.size(), 3u);
    // 600000 bytes arrive as 262144, 262144 and 75856, giving three reports with running counts of
    // 262144, 524288 and 600000.
    const juce::int64 expectedReceived[] = { chunk, 2 * chunk, 600000 };
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ (calls[i].fraction, 0.0);
        EXPECT_EQ (calls[i].total, 0);
        EXPECT_EQ (calls[i].received, expectedReceived[i]);
    }
}

TEST_F (DownloadManagerTest, ABodyLongerThanExpectedIsCutJustPastTheSizeAndTheSizeCheckThenRejectsIt)
{
    // The server announces the full 8 MiB, but the caller expects 300000, and the expected size
    // wins as the total.
    const auto bytes = randomBytes (8 * 1024 * 1024);
    FakeVendorServer server;
    server.serveFile ("/files/p.pkg", bytes, "application/octet-stream"); // announces all 8 MiB

    // Traced: after the first chunk 262144 <= 300000, so the transfer goes on. After the second
    // chunk 524288 > 300000, so it stops there. The file is kept at 524288 bytes, within 300000 +
    // chunk = 562144.
    const auto result = fetch (server.origin() + "/files/p.pkg", "p.pkg", 300000);

    // The transfer only stops reading; comparing the size against the expectation is left to
    // `verifyChecksum`.
    ASSERT_TRUE (result.ok) << "the transfer itself does not compare sizes";
    ASSERT_FALSE (calls.empty());
    for (const auto& call : calls)
    {
        EXPECT_EQ (call.total, 300000);
        // The fraction is capped at 1.0 even though received bytes exceed the expected total.
        EXPECT_LE (call.fraction, 1.0);
    }
    EXPECT_EQ (calls.back().fraction, 1.0);
    const auto kept = result.file.getSize();
    EXPECT_EQ (calls.back().received, kept);
    EXPECT_GT (kept, 300000);
    EXPECT_LE (kept, 300000 + chunk) << "the transfer went on past the piece that crossed the expected size";
    EXPECT_TRUE (downloadLines().contains ("WARN  [download] stopped: more than the expected 300000 bytes"));

    juce::String detail;
    // The size test comes before the digest, so the detail names the sizes. A failing check
    // deletes the file.
    EXPECT_FALSE (DownloadManager::verifyChecksum (result.file, digestOf (bytes), 300000, detail));
    EXPECT_EQ (detail, "size " + juce::String (kept) + " != expected 300000");
    EXPECT_FALSE (result.file.exists());
}

TEST_F (DownloadManagerTest, ACancelBeforeTheFirstChunkLeavesTheDestinationAsItWas)
{
    FakeVendorServer server;
    server.serveFile ("/files/p.pkg", randomBytes (chunk + 1), "application/octet-stream");
    downloads.createDirectory();
    downloads.getChildFile ("p.pkg").replaceWithText ("an older package");
    // Cancelled before the call: no chunk is read, no report is made, and the old destination
    // stays untouched.
    cancel = true;

    const auto result = fetch (server.origin() + "/files/p.pkg", "p.pkg");

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, "Download cancelled.");
    EXPECT_EQ (result.detail, "");
    EXPECT_EQ (result.file, juce::File());
    EXPECT_TRUE (calls.empty());
    // The existing package must not be truncated or replaced, because writing goes to a separate
    // unfinished file.
    EXPECT_EQ (downloads.getChildFile ("p.pkg").loadFileAsString(), "an older package");
    EXPECT_EQ (filesBelow (downloads), juce::StringArray { "p.pkg" });
    // A cancel is not logged as a warning or as a completion.
    EXPECT_EQ (downloadLines(), juce::StringArray());
}

TEST_F (DownloadManagerTest, ACancelDuringTheTransferStopsBeforeTheNextChunkAndKeepsNothing)
{
    FakeVendorServer server;
    server.serveFile ("/files/p.pkg", randomBytes (4 * chunk), "application/octet-stream");

    // The hook cancels right after the first report. With 4 chunks served, exactly one report is
    // recorded, and the unfinished file is removed.
    const auto result = fetch (server.origin() + "/files/p.pkg", "p.pkg", 0, {}, [this] { cancel = true; });

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, "Download cancelled.");
    EXPECT_EQ (result.detail, "");
    EXPECT_EQ (calls.size(), 1u);
    EXPECT_EQ (filesBelow (downloads), juce::StringArray());
}

TEST_F (DownloadManagerTest, ACancelReachesATransferWhoseServerHasStoppedSending)
{
    StreamingServer server;
    // The server sends 100000 bytes, less than one chunk, and then holds the connection open
    // without sending or closing.
    server.serve ("/stall.pkg", { randomBytes (4 * chunk), true, 100000 }); // stalls inside the first chunk

    DownloadManager::Result result;
    std::thread worker ([&] { result = fetch (server.url ("/stall.pkg"), "p.pkg"); });
    // Waits until the server holds the transfer, and the sleep gives the worker time to block on
    // its read before the flag is set.
    ASSERT_TRUE (server.waitUntilHolding (10000));
    juce::Thread::sleep (200);

    const auto cancelledAt = juce::Time::getMillisecondCounterHiRes();
    cancel = true;
    // Join waits for the worker, so `result` and `calls` are read only after the worker has
    // written them.
    worker.join();
    const auto took = juce::Time::getMillisecondCounterHiRes() - cancelledAt;

    // A transfer that only checked the flag between chunks would block here until the connection
    // timed out.
    EXPECT_LT (took, 5000.0) << "the cancel flag must be seen while waiting for data";
    EXPECT_EQ (result.error, "Download cancelled.");
    EXPECT_TRUE (calls.empty());
    EXPECT_EQ (filesBelow (downloads), juce::StringArray());
}

TEST_F (DownloadManagerTest, FailedRequestsGiveTheDownloadTextWithTheStatusAndOneWarning)
{
    FakeVendorServer server;
    server.script ("GET", "/files/broken.pkg", FakeResponse::text (500, "internal error"));
    server.script ("GET", "/files/dropped.pkg", FakeResponse::dropped());
    // A server created and destroyed at once yields a port that has just been released, so the
    // request has nothing to connect to.
    int closedPort = 0;
    {
        FakeVendorServer gone;
        closedPort = gone.port();
    }

    const struct
    {
        juce::String url;
        const char* detail;
    } cases[] = {
        { server.origin() + "/files/missing.pkg", "HTTP 404" },
        { server.origin() + "/files/broken.pkg", "HTTP 500" },
        { server.origin() + "/files/dropped.pkg", "HTTP 0" },
        { "http://127.0.0.1:" + juce::String (closedPort) + "/files/p.pkg", "HTTP 0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url.toStdString());
        // The log keeps growing across cases, so each case checks for exactly one new line over
        // the count taken before it.
        const auto linesBefore = downloadLines().size();

        const auto result = fetch (c.url, "p.pkg");

        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.error, ErrorMapping::downloadFailed);
        EXPECT_EQ (result.error, "Unable to download installer.");
        EXPECT_EQ (result.detail, c.detail);
        EXPECT_EQ (result.file, juce::File());
        // Error bodies such as the 500 text are never written, so no progress report happens.
        EXPECT_TRUE (calls.empty()) << "an error page is never taken for the package";
        EXPECT_EQ (filesBelow (downloads), juce::StringArray());

        const auto lines = downloadLines();
        ASSERT_EQ (lines.size(), linesBefore + 1);
        EXPECT_EQ (lines[lines.size() - 1], juce::String ("WARN  [download] failed: ") + c.detail);
    }
}

TEST_F (DownloadManagerTest, RedirectsAreFollowedForUpToThreeHopsAndNoFurther)
{
    FakeVendorServer server;
    const auto bytes = randomBytes (1000);
    server.serveFile ("/files/p.pkg", bytes, "application/octet-stream");

    // Runs 0 to 4 hops. Each run uses paths under "/hopsN/", so scripts left by an earlier run
    // cannot be reached by a later one.
    for (int hops = 0; hops <= 4; ++hops)
    {
        SCOPED_TRACE ("hops: " + std::to_string (hops));
        const auto hop = [hops] (int i) { return "/hops" + juce::String (hops) + "/" + juce::String (i); };
        for (int i = 0; i < hops; ++i)
            server.script ("GET", hop (i),
                           FakeResponse::text (302, {}).withHeader (
                               "Location", server.origin() + (i + 1 < hops ? hop (i + 1) : juce::String ("/files/p.pkg"))));
        server.clearRequests();

        const auto result = fetch (server.origin() + (hops > 0 ? hop (0) : juce::String ("/files/p.pkg")), "p.pkg");

        // With at most `maxRedirects` hops the file arrives after hops + 1 requests. Beyond that,
        // the last 302 is returned as the failure.
        if (hops <= DownloadManager::maxRedirects)
        {
            ASSERT_TRUE (result.ok) << result.detail;
            EXPECT_TRUE (contentOf (result.file) == bytes);
            EXPECT_EQ ((int) server.requests().size(), hops + 1);
        }
        else
        {
            EXPECT_FALSE (result.ok);
            EXPECT_EQ (result.error, "Unable to download installer.");
            EXPECT_EQ (result.detail, "HTTP 302");
            // Zero requests for the file prove the chain was cut before the final redirect target,
            // not after fetching it.
            EXPECT_EQ (server.count ("GET", "/files/p.pkg"), 0) << "the fourth redirect must not be followed";
            EXPECT_EQ (filesBelow (downloads), juce::StringArray());
        }
        // Removed so that the next run's empty-folder check and content check see only that run's
        // outcome.
        downloads.getChildFile ("p.pkg").deleteFile();
    }
}

TEST_F (DownloadManagerTest, OnlyHttpAndHttpsAreFetchedAlsoThroughARedirect)
{
    const auto local = folder / "local-file.pkg";
    local.replaceWithText ("a file on this computer");
    FakeVendorServer server;
    // A redirect to a file URL and one to an ftp URL must both be refused. The refusal is reported
    // as the 302 itself.
    server.script ("GET", "/to-file", FakeResponse::text (302, {}).withHeader ("Location", juce::URL (local).toString (false)));
    server.script ("GET", "/to-ftp", FakeResponse::text (302, {}).withHeader ("Location", "ftp://127.0.0.1:" + juce::String (server.port()) + "/x.pkg"));

    const struct
    {
        juce::String url;
        const char* detail;
    } cases[] = {
        { server.origin() + "/to-file", "HTTP 302" },
        { server.origin() + "/to-ftp", "HTTP 302" },
        { juce::URL (local).toString (false), "HTTP 0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url.toStdString());
        const auto result = fetch (c.url, "p.pkg");
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.error, "Unable to download installer.");
        EXPECT_EQ (result.detail, c.detail);
        EXPECT_EQ (filesBelow (downloads), juce::StringArray());
    }
}

TEST_F (DownloadManagerTest, TheAuthorizationHeaderNeverFollowsARedirectToAnotherHostOrPort)
{
    FakeVendorServer first, second;
    const auto bytes = randomBytes (1000);
    first.serveFile ("/files/p.pkg", bytes, "application/octet-stream");
    second.serveFile ("/files/p.pkg", bytes, "application/octet-stream");
    // Two headers in raw "Name: value" form, each ended by CRLF. Only Authorization is tied to the
    // origin, while the client header is sent on every hop.
    const juce::String headers = "X-Vesk-Client: test-client\r\nAuthorization: Bearer secret-access-token\r\n";

    const struct
    {
        const char* name;
        juce::String target;
        FakeVendorServer& targetServer;
        bool authorizationExpected;
    } cases[] = {
        { "same host and port", first.origin() + "/files/p.pkg", first, true },
        { "another port", second.origin() + "/files/p.pkg", second, false },
        { "another host name", "http://localhost:" + juce::String (first.port()) + "/files/p.pkg", first, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        first.clearRequests();
        second.clearRequests();
        // Re-scripted per case, so "/start" redirects to this case's target, and the cleared
        // request logs hold only this case.
        first.script ("GET", "/start", FakeResponse::text (302, {}).withHeader ("Location", c.target));

        const auto result = fetch (first.origin() + "/start", "p.pkg", 0, headers);

        ASSERT_TRUE (result.ok) << result.detail;
        const auto start = first.requestsTo ("GET", "/start");
        const auto package = c.targetServer.requestsTo ("GET", "/files/p.pkg");
        ASSERT_EQ (start.size(), 1u);
        ASSERT_EQ (package.size(), 1u);
        EXPECT_EQ (start[0].header ("Authorization"), "Bearer secret-access-token");
        EXPECT_EQ (start[0].header ("X-Vesk-Client"), "test-client");
        // The first request always carries the token; the redirected request carries it only for
        // the same host and port.
        EXPECT_EQ (package[0].hasHeader ("Authorization"), c.authorizationExpected);
        EXPECT_EQ (package[0].header ("X-Vesk-Client"), "test-client");
    }
}

TEST_F (DownloadManagerTest, ATransferCutShortEndsAsAShorterFileThatTheChecksReject)
{
    const auto bytes = randomBytes (600000);
    StreamingServer server;
    // The options make the server end the body after 300000 of the 600000 bytes, without any error
    // the client can see.
    server.serve ("/cut.pkg", { bytes, true, -1, 300000 });

    const auto result = fetch (server.url ("/cut.pkg"), "p.pkg");

    // A short body is not a transfer error, so it is logged as completed with the bytes actually
    // received.
    ASSERT_TRUE (result.ok) << result.detail;
    EXPECT_EQ (result.file.getSize(), 300000);
    EXPECT_EQ (downloadLines(), juce::StringArray { "INFO  [download] completed p.pkg (300000 bytes)" });

    juce::String detail;
    // The checksum step catches the short file by size (300000 != 600000) and deletes it.
    EXPECT_FALSE (DownloadManager::verifyChecksum (result.file, digestOf (bytes), 600000, detail));
    EXPECT_EQ (detail, "size 300000 != expected 600000");
    EXPECT_FALSE (result.file.exists());
}

TEST_F (DownloadManagerTest, ADestinationThatCannotBeWrittenFailsNamingTheTemporaryFile)
{
    FakeVendorServer server;
    server.serveFile ("/files/p.pkg", randomBytes (1000), "application/octet-stream");
    const auto notAFolder = folder / "not-a-folder";
    // A regular file sits where the destination's folder should be, so the unfinished file cannot
    // be created.
    notAFolder.replaceWithText ("a file where the folder should be");

    // No progress callback is given, so this also covers a download without one.
    const auto result = downloader.download (server.origin() + "/files/p.pkg", {}, notAFolder.getChildFile ("p.pkg"), 0,
                                             {}, cancel);

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, "Unable to download installer.");
    EXPECT_THAT (result.detail.toStdString(),
                 StartsWith (("cannot write " + notAFolder.getFullPathName() + "/p.pkg.").toStdString()));
    // Takes the text after the first space as that path and checks its name has the form the
    // start-up sweep removes.
    EXPECT_TRUE (DownloadManager::isUnfinishedName (juce::File (result.detail.fromFirstOccurrenceOf (" ", false, false)).getFileName()))
        << result.detail;
    // A write failure is returned in the result, but no download line is logged.
    EXPECT_EQ (downloadLines(), juce::StringArray());
}

// A process that dies during a transfer (a crash, a forced quit, a power cut) cannot delete its
// unfinished file; the next start of the program does, and nothing else in the folder: not the
// packages, not a link or a folder that merely carries such a name, not what a link points to.
TEST (DownloadManagerLeftovers, AnUnfinishedFileOfAKilledRunIsGoneAfterTheNextStart)
{
    // The home folder is redirected to a temporary one, so the settings' downloads and log folders
    // lie inside it.
    TempHome home;
    const auto downloads = Settings::downloadsDirectory();
    ASSERT_TRUE (downloads.isAChildOf (home.path()));
    ASSERT_TRUE (downloads.createDirectory());
    const auto outside = home.path().getChildFile ("outside.pkg");
    ASSERT_TRUE (outside.replaceWithText ("not in the downloads folder"));

    // Each of these must survive the sweep: a finished package, a user's file, a name without the
    // hex part, a folder with a matching name, and a link with a matching name.
    ASSERT_TRUE (downloads.getChildFile ("AuroraReverb-2.3.1.pkg").replaceWithText ("a finished package"));
    ASSERT_TRUE (downloads.getChildFile ("notes.txt").replaceWithText ("the user's"));
    ASSERT_TRUE (downloads.getChildFile ("Fjord.pkg.vsk-part").replaceWithText ("no hex part: not a name of ours"));
    ASSERT_TRUE (downloads.getChildFile ("Drift.pkg.5e6f.vsk-part").createDirectory());
    ASSERT_TRUE (makeLink (downloads.getChildFile ("Harbor.pkg.1a2b3c.vsk-part"), outside));
    // The listing taken before the transfer, which is what must remain after the sweep.
    const auto kept = entriesIn (downloads);

    StreamingServer server;
    // The server holds after 2 * chunk + 1000 bytes, so the probe's file passes one chunk and then
    // waits. This gives a fixed point at which to kill it.
    server.serve ("/g.pkg", { randomBytes (4 * chunk), true, 2 * chunk + 1000 });
    juce::ChildProcess probe;
    // The probe is a separate process, so killing it leaves its unfinished file behind as a crash
    // would.
    ASSERT_TRUE (probe.start (juce::StringArray { VSK_FILE_WRITER_PROBE, "download", server.url ("/g.pkg"),
                                                  "GlacierLimiter-1.2.0.pkg" }, 0));

    // Killed once its file holds more than a chunk.
    juce::File unfinished;
    const auto holdsAChunk = [&]
    {
        for (const auto& name : entriesIn (downloads))
            if (! kept.contains (name) && downloads.getChildFile (name).getSize() >= chunk)
                unfinished = downloads.getChildFile (name);
        return unfinished != juce::File();
    };
    ASSERT_TRUE (pumpUntil (holdsAChunk, 30000)) << entriesIn (downloads).joinIntoString (", ");
    ASSERT_TRUE (probe.kill());
    ASSERT_TRUE (probe.waitForProcessToFinish (10000));
    ASSERT_TRUE (unfinished.existsAsFile()) << "what the killed run left";

    {
        Settings settings;
        Log log (Settings::logDirectory(), "vsk.log");
        ApiClient api (settings, log);
        Catalog catalog (api, log, Settings::cacheDirectory());
        // Building an `InstallManager` with its dependencies runs the sweep. The block ends before
        // the checks, so all these objects are destroyed first.
        InstallManager installs (api, catalog, settings, log);
    }

    EXPECT_EQ (entriesIn (downloads), kept);
    // The link was removed, but what it pointed to still has its text.
    EXPECT_EQ (outside.loadFileAsString(), "not in the downloads folder");
    EXPECT_TRUE (readLines (Settings::logDirectory().getChildFile ("vsk.log"))
                     .joinIntoString ("\n")
                     .contains ("INFO  [download] removed 1 unfinished download of an earlier run"));
}

// Names in the downloads folder are bytes, and a file there may carry a name that is no valid
// UTF-8. The sweep at every start reads such names without running past them: one that has the
// form of an unfinished download of ours is removed like any other, and the rest stay.
TEST (DownloadManagerLeftovers, TheSweepReadsNamesThatAreNoUtf8AndRemovesOnlyUnfinishedOnes)
{
    TempHome home;
    const auto downloads = Settings::downloadsDirectory();
    ASSERT_TRUE (downloads.isAChildOf (home.path()));
    ASSERT_TRUE (downloads.createDirectory());

    // 200 letters after each bad sequence, so a reader that misreads the bad bytes would have to
    // run well past them.
    const std::string tail (200, 'B');
    const std::string unfinished = ".pkg.5e6f.vsk-part";
    const struct
    {
        const char* label;
        std::string name;
        bool swept;
    } cases[] = {
        { "a lead byte before a letter", "x\xc0" + tail, false },
        { "an overlong NUL", "x\xc0\x80" + tail, false },
        { "a sequence cut at the end", "x" + tail + "\xe2\x82", false },
        { "an unfinished download, a lead byte before a letter", "x\xc0" + tail + unfinished, true },
        { "an unfinished download, an overlong NUL", "x\xc0\x80" + tail + unfinished, true },
        { "an unfinished download, a cut sequence before the suffix", "x" + tail + "\xe2\x82" + unfinished, true },
    };

    const auto pathOf = [&downloads] (const std::string& name) { return downloads.getFullPathName().toStdString() + "/" + name; };
    for (const auto& c : cases)
    {
        // Created with raw POSIX calls so the names reach the file system byte for byte. O_EXCL
        // makes a repeated name fail the assertion.
        const int fd = ::open (pathOf (c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE (fd, 0) << c.label;
        ::close (fd);
    }

    {
        Settings settings;
        Log log (Settings::logDirectory(), "vsk.log");
        ApiClient api (settings, log);
        Catalog catalog (api, log, Settings::cacheDirectory());
        InstallManager installs (api, catalog, settings, log);
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        struct stat info {};
        // `lstat` failing means the entry is gone. It must fail exactly for the three swept cases.
        EXPECT_EQ (::lstat (pathOf (c.name).c_str(), &info) != 0, c.swept);
    }
    EXPECT_TRUE (readLines (Settings::logDirectory().getChildFile ("vsk.log"))
                     .joinIntoString ("\n")
                     .contains ("INFO  [download] removed 3 unfinished downloads of an earlier run"));
}

// When the single-instance lock cannot be taken, two copies of the program run at once. The
// second one's start must not take the first one's download from under it.
TEST (DownloadManagerLeftovers, AStartWhileAnotherCopyDownloadsKeepsItsFileAndStillClearsAStaleOne)
{
    TempHome home;
    const auto downloads = Settings::downloadsDirectory();
    ASSERT_TRUE (downloads.isAChildOf (home.path()));
    ASSERT_TRUE (downloads.createDirectory());
    // A file whose name has the unfinished form, but which no running process holds.
    const auto stale = downloads.getChildFile ("AuroraReverb-2.3.1.pkg.5e6f7a8b.vsk-part");
    ASSERT_TRUE (stale.replaceWithText ("left by a run that died"));
    ASSERT_TRUE (DownloadManager::isUnfinishedName (stale.getFileName()));

    const auto bytes = randomBytes (4 * chunk, 3);
    StreamingServer server;
    // Seeded differently from the other tests. The transfer holds at 2 * chunk + 1000 bytes until
    // `release`.
    server.serve ("/g.pkg", { bytes, true, 2 * chunk + 1000 });
    juce::ChildProcess firstCopy;
    ASSERT_TRUE (firstCopy.start (juce::StringArray { VSK_FILE_WRITER_PROBE, "download", server.url ("/g.pkg"),
                                                      "GlacierLimiter-1.2.0.pkg" },
                                  juce::ChildProcess::wantStdOut));

    // The first copy's transfer waits in the middle, its unfinished file more than a chunk long.
    juce::File unfinished;
    const auto holdsAChunk = [&]
    {
        for (const auto& name : entriesIn (downloads))
            if (name != stale.getFileName() && downloads.getChildFile (name).getSize() >= chunk)
                unfinished = downloads.getChildFile (name);
        return unfinished != juce::File();
    };
    // Waits for the server to hold, then for the unfinished file to exceed one chunk, so the sweep
    // below runs while the transfer is in the middle.
    ASSERT_TRUE (server.waitUntilHolding (30000));
    ASSERT_TRUE (pumpUntil (holdsAChunk, 30000)) << entriesIn (downloads).joinIntoString (", ");
    ASSERT_TRUE (DownloadManager::isUnfinishedName (unfinished.getFileName())) << unfinished.getFileName();

    // Should the sweep wait for the held lock, it would wait until the transfer gives up on its
    // silent server (30 s). Long before that, but far beyond what a sweep takes, the watchdog
    // lets the transfer go and says so.
    std::promise<void> swept;
    std::atomic<bool> sweepWaited { false };
    // Owns the future. If the sweep has not finished within 20 s, it records the wait and releases
    // the server so the test cannot hang.
    std::thread watchdog ([&server, &sweepWaited, done = swept.get_future()]
    {
        if (done.wait_for (std::chrono::seconds (20)) != std::future_status::ready)
        {
            sweepWaited = true;
            server.release();
        }
    });
    {
        Settings settings;
        Log log (Settings::logDirectory(), "vsk.log");
        ApiClient api (settings, log);
        Catalog catalog (api, log, Settings::cacheDirectory());
        InstallManager installs (api, catalog, settings, log);
    }
    // Tells the watchdog the sweep returned. Join then makes sure `sweepWaited` is final before it
    // is checked.
    swept.set_value();
    watchdog.join();
    EXPECT_FALSE (sweepWaited) << "the sweep waited for a lock";

    // The file of a transfer that is still running must be skipped, while the stale one is removed
    // in the same sweep.
    EXPECT_TRUE (unfinished.existsAsFile()) << "the running transfer's file was swept";
    EXPECT_FALSE (stale.exists()) << "a file nobody holds is still swept";
    EXPECT_TRUE (readLines (Settings::logDirectory().getChildFile ("vsk.log"))
                     .joinIntoString ("\n")
                     .contains ("INFO  [download] removed 1 unfinished download of an earlier run"));

    // Lets the first copy finish. Its output "downloaded=1" and the final listing show that its
    // transfer completed despite the sweep.
    server.release();
    ASSERT_TRUE (firstCopy.waitForProcessToFinish (30000));
    EXPECT_EQ (firstCopy.readAllProcessOutput().trim(), "downloaded=1");
    const auto destination = downloads.getChildFile ("GlacierLimiter-1.2.0.pkg");
    EXPECT_EQ (contentOf (destination), bytes);
    // Only the destination remains: the first copy's unfinished file became it, and the stale file
    // is gone.
    EXPECT_EQ (entriesIn (downloads), juce::StringArray { destination.getFileName() });
}

//==============================================================================
TEST (DownloadManagerDigest, IsTheSha256OfTheWholeFileInLowerCaseHex)
{
    TempDir folder;
    const auto empty = folder / "empty";
    empty.create();
    const auto abc = folder / "abc";
    abc.replaceWithText ("abc");
    const auto large = folder / "large";
    // 3 MiB plus 17 bytes, so the digest spans several read blocks and a final partial one.
    const auto bytes = randomBytes (3 * 1024 * 1024 + 17, 7); // several read blocks and a tail
    large.replaceWithData (bytes.getData(), bytes.getSize());

    // Fixed expected digests for empty and three-byte input. The large file is checked against
    // JUCE's own SHA256 over the same bytes.
    EXPECT_EQ (DownloadManager::sha256Of (empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (DownloadManager::sha256Of (abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ (DownloadManager::sha256Of (large), digestOf (bytes));
    // A missing file and a folder both give an empty string rather than a digest.
    EXPECT_EQ (DownloadManager::sha256Of (folder / "missing"), "");
    EXPECT_EQ (DownloadManager::sha256Of (folder.path()), "") << "a folder has no digest";
}

TEST (DownloadManagerChecksum, AppliesItsFourTestsInOrderAndDeletesTheFileOnEveryFailureButTheFirst)
{
    const juce::String content ("package bytes"); // 13 bytes
    // The digest of the 13 bytes written below, in JUCE's lower-case hex.
    const auto digest = juce::SHA256 (content.toRawUTF8(), 13).toHexString();
    const auto otherDigest = juce::SHA256 (juce::String ("other bytes").toRawUTF8(), 11).toHexString();

    const struct
    {
        const char* name;
        juce::String sha256;
        juce::int64 size;
        bool ok;
        const char* detail;
    } cases[] = {
        { "matching", digest, 13, true, "sha256 ok" },
        { "upper case with blanks around", "  " + digest.toUpperCase() + " \t", 13, true, "sha256 ok" },
        { "no size given", digest, 0, true, "sha256 ok" },
        { "negative size", digest, -1, true, "sha256 ok" },
        { "size differs", digest, 14, false, "size 13 != expected 14" },
        { "size is tested before the digest", {}, 12, false, "size 13 != expected 12" },
        { "no digest", {}, 13, false, "the server supplied no checksum" },
        { "only blanks", " \t ", 0, false, "the server supplied no checksum" },
        { "another digest", otherDigest, 13, false, "sha256 mismatch" },
        { "blank inside the digest", digest.substring (0, 10) + " " + digest.substring (10), 13, false, "sha256 mismatch" },
        { "digest cut short", digest.dropLastCharacters (1), 13, false, "sha256 mismatch" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir folder;
        const auto file = folder / "p.pkg";
        file.replaceWithText (content);

        juce::String detail;
        EXPECT_EQ (DownloadManager::verifyChecksum (file, c.sha256, c.size, detail), c.ok);
        EXPECT_EQ (detail, c.detail);
        // The file remains exactly when the check passed.
        EXPECT_EQ (file.existsAsFile(), c.ok);
    }
}

TEST (DownloadManagerChecksum, AMissingFileIsReportedAndNothingElseHappens)
{
    TempDir folder;
    const auto sub = folder / "a-folder";
    sub.createDirectory();

    // A missing path and a folder both count as "file missing".
    for (const auto& file : { folder / "missing.pkg", sub })
    {
        juce::String detail;
        EXPECT_FALSE (DownloadManager::verifyChecksum (file, "00", 5, detail));
        EXPECT_EQ (detail, "file missing");
    }
    // No deletion happens on this path, so the folder and its absence of files are unchanged.
    EXPECT_TRUE (sub.isDirectory()) << "a folder in the package's place is left alone";
    EXPECT_EQ (filesBelow (folder.path()), juce::StringArray());
}

TEST (DownloadManagerSignature, AcceptsOnlyWhatThePlatformAcceptsAndDeletesEverythingElse)
{
    StandInSystem system;
    // The team builds into the program, and it is expected when a grant names no team, as in the
    // "no team expected" case.
    const juce::String vendorTeam (BuildConfig::vendorTeamId); // also the one expected when a grant names none
    const auto vendor = system.createIdentity ("Vesk Audio", vendorTeam, true);
    const auto notNotarized = system.createIdentity ("Vesk Audio", vendorTeam, false);
    // Signed by another team, and rejected already at the package-signature step, before any team
    // comparison.
    const auto stranger = system.createIdentity ("Someone Else", "OTHER12345", true, false);
    const auto components = juce::Array<standin::PackageComponent> {
        StandInSystem::component ("com.vesk.foo.vst3", "1.2.0", "Library/Audio/Plug-Ins/VST3",
                                  { { "Foo.vst3/Contents/Info.plist", "plist" } })
    };

    SignatureInfo vendorSignature;
    vendorSignature.type = "developer_id";
    vendorSignature.teamId = vendorTeam;
    auto otherTeam = vendorSignature;
    otherTeam.teamId = "ZZZ9999999";

    // The tampered case copies this package and alters it after signing.
    const auto good = system.buildPackage ("good.pkg", components, &vendor);
    const struct
    {
        const char* name;
        juce::File package;
        SignatureInfo expected;
        bool ok;
        const char* detailStart;
    } cases[] = {
        { "signed and notarized", good, vendorSignature, true, "pkgutil + spctl accepted: " },
        { "no team expected", system.buildPackage ("any-team.pkg", components, &vendor), SignatureInfo(), true,
          "pkgutil + spctl accepted: " },
        { "unsigned", system.buildPackage ("unsigned.pkg", components, nullptr), vendorSignature, false,
          "pkgutil: the package is not signed or the signature is invalid" },
        { "untrusted signer", system.buildPackage ("stranger.pkg", components, &stranger), SignatureInfo(), false,
          "pkgutil: the package is not signed or the signature is invalid" },
        { "changed after signing", system.tamperedCopy (good), vendorSignature, false,
          "pkgutil: the package is not signed or the signature is invalid" },
        { "another team expected", system.buildPackage ("team.pkg", components, &vendor), otherTeam, false,
          "signed by an unexpected team" },
        { "not notarized", system.buildPackage ("plain.pkg", components, &notNotarized), vendorSignature, false,
          "Gatekeeper rejected the package: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.package.existsAsFile());
        juce::String detail;
        EXPECT_EQ (DownloadManager::verifySignature (c.package, c.expected, detail), c.ok);
        // Only the prefixes are fixed, because the accepted and rejected details go on with text
        // from the platform tools.
        EXPECT_THAT (detail.toStdString(), StartsWith (c.detailStart));
        // Every rejected package is deleted and every accepted one kept.
        EXPECT_EQ (c.package.existsAsFile(), c.ok);
    }
}

} // namespace
