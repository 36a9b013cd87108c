/*
 * Tests DesktopOpener against OpenerStandIn, which records each argument list it is started with,
 * and against shell scripts set with setProgram. A folder name full of shell syntax must reach the
 * opener as one argument and run nothing; the opener must not inherit SIGPIPE ignored; only web
 * addresses and existing folders may be opened; a missing opener must report failure. The tests
 * that start children end by checking, through noChildrenLeft, that each of them has been reaped.
 */
#include "DesktopOpener.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/wait.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
// No child of this process is left, not even a defunct one.
bool noChildrenLeft()
{
    int status = 0;
    errno = 0;
    // waitpid(-1, WNOHANG) fails with ECHILD only when no child exists, running or defunct; errno
    // is cleared first so an old ECHILD cannot pass the check.
    return ::waitpid (-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Makes a folder the current directory for the test's duration: a shell would run the
// commands hidden in a name there.
struct InsideFolder
{
    explicit InsideFolder (const juce::File& folder) { folder.setAsCurrentWorkingDirectory(); }
    ~InsideFolder() { previous.setAsCurrentWorkingDirectory(); }
    // Default member initialisers run before the constructor body, so this captures the working
    // folder before it is changed.
    juce::File previous = juce::File::getCurrentWorkingDirectory();
};
} // namespace

TEST (DesktopOpener, AFolderNameReachesTheOpenerAsOneArgumentAndRunsNothing)
{
    OpenerStandIn opener;
    TempDir scratch;
    InsideFolder inside (scratch.path());

    // A shell given this name would create ran-1, ran-2 or ran-3 in the current folder through
    // $(...), backticks or ';'; finding none shows the name was never interpreted.
    const auto folder = scratch / "logs $(touch ran-1) `touch ran-2` \"quoted\" 'single' ; touch ran-3";
    ASSERT_TRUE (folder.createDirectory());

    EXPECT_TRUE (DesktopOpener::openFolder (folder));
    ASSERT_TRUE (opener.waitForCalls (1));

    ASSERT_EQ (opener.calls().size(), 1);
    EXPECT_EQ (opener.calls()[0], juce::StringArray (folder.getFullPathName()));
    EXPECT_TRUE (scratch.path().findChildFiles (juce::File::findFiles, false, "ran-*").isEmpty());
    EXPECT_TRUE (noChildrenLeft());
}

// The application ignores SIGPIPE, and an ignored signal survives exec: the opener, and what it
// starts in turn, must get the default back.
TEST (DesktopOpener, TheOpenerHasSigpipeAtItsDefaultWhileWeIgnoreIt)
{
    ScopedIgnoredSignal ignored (SIGPIPE);
    TempDir scratch;
    const auto opener = scratch / "opener";
    const auto report = scratch / "opener.sigign";
    // The script writes the mask to "$0.part" and then renames it, so opener.sigign appears only
    // once complete and pumpUntil never reads half a report.
    ASSERT_TRUE (opener.replaceWithText ("#!/bin/sh\n" + juce::String (printOwnIgnoredSignals)
                                             + " > \"$0.part\" && mv \"$0.part\" \"$0.sigign\"\n",
                                         false, false, "\n"));
    ASSERT_TRUE (opener.setExecutePermission (true));
    DesktopOpener::setProgram (opener);

    EXPECT_TRUE (DesktopOpener::openFolder (scratch.path()));
    const bool reported = pumpUntil ([&] { return report.existsAsFile(); });
    // The default program is put back before any assertion can end the test, so later tests do not
    // run this script.
    DesktopOpener::setProgram ({});

    ASSERT_TRUE (reported);
    EXPECT_FALSE (maskHolds (report.loadFileAsString(), SIGPIPE)) << report.loadFileAsString();
}

TEST (DesktopOpener, OpensOnlyWebAddressesAndExistingFolders)
{
    OpenerStandIn opener;
    TempDir scratch;

    const struct
    {
        std::function<bool()> open;
        bool started;
    } cases[] = {
        { [] { return DesktopOpener::openUrl (juce::URL ("https://www.vesk-audio.example/my-account/lost-password/")); }, true },
        { [] { return DesktopOpener::openUrl (juce::URL ("http://127.0.0.1:8080/x?a=1&b=$(id)")); }, true },
        { [] { return DesktopOpener::openUrl (juce::URL ("file:///etc/passwd")); }, false },
        { [] { return DesktopOpener::openUrl (juce::URL ("--help")); }, false },
        { [&scratch] { return DesktopOpener::openFolder (scratch / "missing"); }, false },
    };

    // Two cases return true, so two runs are expected; pumpFor then leaves time for any late,
    // unwanted run to show before the size check.
    int expectedRuns = 0;
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        EXPECT_EQ (cases[i].open(), cases[i].started) << "case " << i;
        expectedRuns += cases[i].started ? 1 : 0;
    }

    ASSERT_TRUE (opener.waitForCalls (expectedRuns));
    pumpFor (100);
    const auto runs = opener.calls();
    ASSERT_EQ (runs.size(), 2);
    EXPECT_EQ (runs[0], juce::StringArray ("https://www.vesk-audio.example/my-account/lost-password/"));
    // Compared with what juce::URL gives back from toString (true), since the opener receives the
    // parsed address, not the literal text.
    EXPECT_EQ (runs[1], juce::StringArray (juce::URL ("http://127.0.0.1:8080/x?a=1&b=$(id)").toString (true)));
    EXPECT_TRUE (noChildrenLeft());
}

TEST (DesktopOpener, AMissingOpenerReportsFailureAndLeavesNoChild)
{
    TempDir scratch;
    // A program path that does not exist: openFolder must answer false and still leave no defunct
    // child.
    DesktopOpener::setProgram (scratch / "no-such-opener");
    EXPECT_FALSE (DesktopOpener::openFolder (scratch.path()));
    DesktopOpener::setProgram ({});
    EXPECT_TRUE (noChildrenLeft());
}
