/*
 * Runs ProcessRunner::run against real child processes on a system with /proc, checking the
 * started flag, exitCode, output and error of the result. Arguments pass to the program without a
 * shell, and standard output and error land in output in write order. The child gets no input and
 * none of our extra descriptors. A time-out kills the child's group and reports -1, and death by
 * signal reports 128 plus the signal. A program that cannot be executed is reported as not
 * started. Helpers probe /proc and waitpid to prove that no child or descriptor outlives a run.
 */
#include "ProcessRunner.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vsk;

namespace
{
ProcessResult sh (const juce::String& script, int timeoutMs = 20000)
{
    // Runs the script through /bin/sh -c with a 20-second limit unless one is given.
    return ProcessRunner::run ({ "/bin/sh", "-c", script }, timeoutMs);
}

juce::int64 elapsedMs (std::chrono::steady_clock::time_point since)
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now() - since).count();
}

// A process that has ended (gone, or a zombie waiting for a parent that is not us).
bool hasEnded (pid_t pid)
{
    // Signal 0 only probes for the pid: ESRCH means it is gone, and any other failure counts as
    // not ended. A live pid is then checked in /proc/<pid>/stat. The state letter follows the last
    // ")", since the command name may itself contain parentheses, and "Z" marks a zombie.
    if (::kill (pid, 0) != 0)
        return errno == ESRCH;
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
}

bool hasUnreapedChild()
{
    int status = 0;
    // waitpid with WNOHANG fails with ECHILD only when we have no children at all. A result of 0
    // (running child) or a pid (which also reaps it) both mean a child was left.
    return ::waitpid (-1, &status, WNOHANG) != -1 || errno != ECHILD;
}

int openDescriptorCount()
{
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}
} // namespace

TEST (ProcessRunnerTest, ReportsExitCodeAndOutput)
{
    // The exit code passes through unchanged, and an empty error shows that the start succeeded.
    const auto result = sh ("printf 'hello'; exit 3");
    EXPECT_TRUE (result.started);
    EXPECT_EQ (result.exitCode, 3);
    EXPECT_EQ (result.output, "hello");
    EXPECT_EQ (result.error, "");
}

TEST (ProcessRunnerTest, PassesArgumentsUnchangedWithoutAShell)
{
    // printf brackets each argument, so any word splitting, quote handling or expansion would
    // change the output. The empty argument must still appear as "[]".
    const juce::StringArray arguments { "a b", "it's", "\"q\"", "$(touch x)", "back\\slash", "" };
    auto command = juce::StringArray { "/usr/bin/printf", "[%s]" };
    command.addArray (arguments);
    const auto result = ProcessRunner::run (command, 20000);
    EXPECT_EQ (result.output, "[a b][it's][\"q\"][$(touch x)][back\\slash][]");
}

TEST (ProcessRunnerTest, CapturesStandardErrorAlone)
{
    const auto result = sh ("echo 'only on stderr' >&2");
    EXPECT_EQ (result.exitCode, 0);
    // Standard error goes into output; error is reserved for start failures, as a later test
    // shows.
    EXPECT_EQ (result.output, "only on stderr\n");
}

TEST (ProcessRunnerTest, JoinsBothStreamsInTheOrderWritten)
{
    const auto result = sh ("echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5");
    EXPECT_EQ (result.output, "1\n2\n3\n4\n5\n");
}

TEST (ProcessRunnerTest, ReadsOutputLargerThanAPipeHolds)
{
    // 3,000,000 x's plus "end\n" is 3000004 characters, more than a pipe buffers. The run must
    // drain output while waiting, or the child would block forever on a full pipe.
    const auto result = sh ("head -c 3000000 /dev/zero | tr '\\0' x; echo end >&2");
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output.length(), 3000004);
    EXPECT_TRUE (result.output.endsWith ("xend\n"));
}

TEST (ProcessRunnerTest, GivesTheChildNoInput)
{
    // Our own standard input holds data for the duration; the child must not see it.
    int ends[2];
    ASSERT_EQ (::pipe (ends), 0);
    ASSERT_EQ (::write (ends[1], "ours\n", 5), 5);
    ::close (ends[1]);
    // Our standard input is swapped for a pipe holding "ours\n" and restored afterwards. If the
    // child inherited it, cat would copy those bytes ahead of "done".
    const int savedInput = ::dup (0);
    ::dup2 (ends[0], 0);
    ::close (ends[0]);

    const auto result = sh ("cat; echo done", 20000);

    ::dup2 (savedInput, 0);
    ::close (savedInput);
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "done\n");
}

TEST (ProcessRunnerTest, NoTimeLimitAtZero)
{
    // A limit of 0 means no time-out, so the 0.3-second sleep finishes normally.
    const auto result = sh ("sleep 0.3; echo late", 0);
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "late\n");
}

TEST (ProcessRunnerTest, TimeOutKillsTheChildAndItsGroupAndNeverReportsSuccess)
{
    // The child starts a grandchild and then waits; both must be stopped at the time-out.
    const auto start = std::chrono::steady_clock::now();
    // The first line is the grandchild's pid and "started" goes to stderr. The shell then waits,
    // so only the 500 ms limit can end it, and its "exit 0" is never reached.
    const auto result = sh ("sleep 60 & echo $!; echo started >&2; wait; exit 0", 500);
    const auto elapsed = elapsedMs (start);

    EXPECT_TRUE (result.started);
    EXPECT_NE (result.exitCode, 0);
    EXPECT_EQ (result.exitCode, -1);
    EXPECT_EQ (result.error, "");
    // 450 leaves 50 ms of slack for timer granularity below the 500 ms limit.
    EXPECT_GE (elapsed, 450);
    EXPECT_LT (elapsed, 15000) << "the time-out did not stop the run";

    // The output written before the time-out is kept.
    const auto lines = juce::StringArray::fromLines (result.output);
    ASSERT_EQ (lines.size(), 3) << result.output;
    EXPECT_EQ (lines[1], "started");
    const auto grandchild = (pid_t) lines[0].getIntValue();
    ASSERT_GT (grandchild, 0);
    // The grandchild is polled for up to 10 seconds, since killing the group ends it but the test
    // is not its parent.
    EXPECT_TRUE (test::pumpUntil ([grandchild] { return hasEnded (grandchild); }, 10000))
        << "the grandchild outlived the time-out";
    EXPECT_FALSE (hasUnreapedChild());
}

TEST (ProcessRunnerTest, TimeOutAlsoBoundsAChildThatClosedItsOutput)
{
    const auto start = std::chrono::steady_clock::now();
    // Closing both streams ends the output early, so the run must still enforce the limit while
    // only waiting for the exit.
    const auto result = sh ("echo bye; exec >&- 2>&-; sleep 60", 500);
    EXPECT_EQ (result.exitCode, -1);
    EXPECT_EQ (result.output, "bye\n");
    EXPECT_LT (elapsedMs (start), 15000);
    EXPECT_FALSE (hasUnreapedChild());
}

TEST (ProcessRunnerTest, DoesNotWaitForAGrandchildThatKeepsTheOutputOpen)
{
    const auto start = std::chrono::steady_clock::now();
    // The background sleep keeps the output pipe open after the shell exits. The run must return
    // on the shell's exit, and the sleep is killed afterwards so it does not linger.
    const auto result = sh ("sleep 30 & echo $!", 0);
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_LT (elapsedMs (start), 10000);
    const auto grandchild = (pid_t) result.output.trim().getIntValue();
    if (grandchild > 0)
        ::kill (grandchild, SIGKILL);
}

struct SignalCase
{
    const char* name;
    const char* script;
    int signal;
};

class ProcessRunnerSignalTest : public testing::TestWithParam<SignalCase>
{
};

TEST_P (ProcessRunnerSignalTest, AChildEndedBySignalIsNotASuccess)
{
    const auto result = sh (GetParam().script);
    EXPECT_TRUE (result.started);
    EXPECT_NE (result.exitCode, 0);
    // kill $$ signals the shell itself, so SIGTERM (15) must give 143.
    EXPECT_EQ (result.exitCode, 128 + GetParam().signal);
    EXPECT_EQ (result.error, "");
}

INSTANTIATE_TEST_SUITE_P (Signals, ProcessRunnerSignalTest,
                          testing::Values (SignalCase { "Kill", "kill -KILL $$", SIGKILL },
                                           SignalCase { "Term", "kill -TERM $$", SIGTERM },
                                           SignalCase { "Pipe", "kill -PIPE $$", SIGPIPE },
                                           SignalCase { "Segv", "kill -SEGV $$", SIGSEGV }),
                          [] (const testing::TestParamInfo<SignalCase>& info) { return std::string (info.param.name); });

// The application ignores SIGPIPE, and an ignored signal survives exec: a child that inherited
// it would run on after writing into a closed pipe instead of ending there, as tools expect.
TEST (ProcessRunnerTest, AChildHasSigpipeAtItsDefaultWhileWeIgnoreIt)
{
    test::ScopedIgnoredSignal ignored (SIGPIPE);

    // The child prints its own ignored-signal mask, which must not include SIGPIPE.
    const auto mask = sh (test::printOwnIgnoredSignals);
    ASSERT_EQ (mask.exitCode, 0) << mask.output;
    EXPECT_FALSE (test::maskHolds (mask.output, SIGPIPE)) << mask.output;

    // At the default disposition SIGPIPE ends the shell at once, so "survived" is never printed.
    const auto killed = sh ("kill -PIPE $$; echo survived");
    EXPECT_EQ (killed.exitCode, 128 + SIGPIPE);
    EXPECT_EQ (killed.output, "");
}

TEST (ProcessRunnerTest, AProgramThatCannotBeExecutedDidNotStart)
{
    test::TempDir dir;
    const auto notExecutable = dir / "plain.txt";
    notExecutable.replaceWithText ("echo hi\n");
    const auto noInterpreter = dir / "script";
    noInterpreter.replaceWithText ("#!/nonexistent/interpreter\necho hi\n");
    noInterpreter.setExecutePermission (true);

    // The cases are a missing file, a non-executable text file, an executable script whose
    // interpreter is absent, a directory and an empty path. The script case shows that exec
    // failures are caught even though the file itself is executable.
    for (const auto& program : { (dir / "missing").getFullPathName(), notExecutable.getFullPathName(),
                                 noInterpreter.getFullPathName(), dir.path().getFullPathName(), juce::String() })
    {
        SCOPED_TRACE (program);
        const auto result = ProcessRunner::run ({ program, "arg" }, 20000);
        EXPECT_FALSE (result.started);
        EXPECT_EQ (result.exitCode, -1);
        EXPECT_EQ (result.error, "Could not start: " + program);
        EXPECT_EQ (result.output, "");
    }
    // An empty command is reported as a start failure with an empty program name.
    EXPECT_EQ (ProcessRunner::run ({}, 1000).error, "Could not start: ");
}

TEST (ProcessRunnerTest, LeaksNoDescriptorsAndNoChildren)
{
    // A normal run, a timed-out run, a signalled run and a failed start together must leave the
    // descriptor count unchanged and no child behind.
    const auto before = openDescriptorCount();
    sh ("echo a");
    sh ("sleep 5", 200);
    sh ("kill -KILL $$");
    ProcessRunner::run ({ "/nonexistent" }, 1000);
    EXPECT_EQ (openDescriptorCount(), before);
    EXPECT_FALSE (hasUnreapedChild());
}

TEST (ProcessRunnerTest, TheChildInheritsNoDescriptorOfOurs)
{
    // Opened without close-on-exec, as code elsewhere in the process might.
    const int fd = ::open ("/dev/null", O_RDONLY);
    ASSERT_GE (fd, 3);
    // $$ is the shell, so ls lists the shell's descriptors, and "; true" makes the exit status not
    // matter. Only 0, 1 and 2 may remain, though fd was opened without close-on-exec.
    const auto result = sh ("ls /proc/$$/fd; true");
    ::close (fd);

    auto descriptors = juce::StringArray::fromLines (result.output.trim());
    descriptors.sort (false);
    EXPECT_EQ (descriptors, juce::StringArray ("0", "1", "2"));
}
