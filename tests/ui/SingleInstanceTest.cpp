#include "AuthManager.h"
#include "Catalog.h"
#include "InstallManager.h"
#include "SelfUpdate.h"
#include "SingleInstance.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vsk;
using namespace vsk::test;
using Role = SingleInstance::Role;

namespace
{
using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

constexpr uid_t nobody = 65534;

// A folder of the test's own, never the user's runtime folder; acquire() creates it.
struct SingleInstanceTest : testing::Test
{
    std::function<void()> counting()
    {
        return [this]
        {
            ++calls;
            onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        };
    }

    juce::File socketFile() const { return folder.getChildFile (SingleInstance::socketFileName); }

    TempDir scratch;
    juce::File folder = scratch / "instance";
    int calls = 0;
    bool onMessageThread = true;
};

// Another launch of the application, as a process of its own (see SingleInstanceProbe.cpp).
class Probe
{
public:
    explicit Probe (const juce::File& folder)
    {
        started = process.start (juce::StringArray { VSK_SINGLE_INSTANCE_PROBE, folder.getFullPathName() },
                                 juce::ChildProcess::wantStdOut);
    }

    ~Probe() { kill(); }

    // Reads its output until the line has come; false when the output ended first.
    bool readUntil (const juce::String& line)
    {
        while (! lines().contains (line))
        {
            char c;
            if (process.readProcessOutput (&c, 1) != 1)
                return false;
            output += juce::String::charToString (c);
        }
        return true;
    }

    // Runs the message loop meanwhile: the test process may be the copy that must answer it.
    bool finish()
    {
        if (! pumpUntil ([this] { return ! process.isRunning(); }, 20000))
            return false;
        output += process.readAllProcessOutput();
        return true;
    }

    void kill()
    {
        if (process.isRunning())
            process.kill();
        pumpUntil ([this] { return ! process.isRunning(); }, 5000);
    }

    juce::StringArray lines() const
    {
        juce::StringArray result;
        result.addLines (output);
        result.removeEmptyStrings();
        return result;
    }

    bool started = false;

private:
    juce::ChildProcess process;
    juce::String output;
};

sockaddr_un addressOf (const juce::File& socketFile)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, socketFile.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);
    return address;
}

FileDescriptor connectTo (const juce::File& socketFile)
{
    const auto address = addressOf (socketFile);
    FileDescriptor fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect (fd.get(), (const sockaddr*) &address, sizeof (address)) != 0)
        fd.reset();
    return fd;
}

// Waits, without running the message loop, until the other end has read all this end sent.
bool waitUntilReadByPeer (int fd)
{
    const auto start = Clock::now();
    for (;;)
    {
        int unread = -1;
        if (::ioctl (fd, SIOCOUTQ, &unread) == 0 && unread == 0)
            return true;
        if (msSince (start) > 5000.0)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

// What the other end sent before closing, waiting at most a few seconds.
std::string receivedUntilClosed (int fd)
{
    std::string text;
    pollfd wait { fd, POLLIN, 0 };
    char buffer[64];
    while (::poll (&wait, 1, 5000) == 1)
    {
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        text.append (buffer, (size_t) n);
    }
    return text;
}

mode_t modeOf (const juce::File& file)
{
    struct stat info {};
    ::lstat (file.getFullPathName().toRawUTF8(), &info);
    return info.st_mode;
}
} // namespace

TEST_F (SingleInstanceTest, EachLaterLaunchIsHeardOnceOnTheMessageThreadAndQuits)
{
    SingleInstance first (folder, SingleInstance::defaultTiming);
    ASSERT_EQ (first.acquire (counting()), Role::First);
    EXPECT_EQ (modeOf (folder) & 07777, 0700u);
    EXPECT_TRUE (first.problem().isEmpty());

    for (int launch = 1; launch <= 2; ++launch)
    {
        Probe later (folder);
        ASSERT_TRUE (later.started);
        ASSERT_TRUE (later.finish());
        EXPECT_EQ (later.lines(), juce::StringArray ("SignalledOther"));
        // The answer waits for the callback, so by the time the launch has ended the
        // callback has run, and only once.
        EXPECT_EQ (calls, launch);
    }
    EXPECT_TRUE (onMessageThread);
}

TEST_F (SingleInstanceTest, ACrashedCopyLeavesNothingInTheWayOfTheNextStart)
{
    Probe crashing (folder);
    ASSERT_TRUE (crashing.readUntil ("First"));
    {
        SingleInstance second (folder, SingleInstance::defaultTiming);
        EXPECT_EQ (second.acquire (counting()), Role::SignalledOther);
    }
    EXPECT_TRUE (crashing.readUntil ("heard"));

    crashing.kill();
    ASSERT_TRUE (socketFile().exists()); // left behind, as a crash leaves it

    const auto start = Clock::now();
    SingleInstance next (folder, SingleInstance::defaultTiming);
    EXPECT_EQ (next.acquire (counting()), Role::First);
    EXPECT_LT (msSince (start), 1000.0);

    Probe later (folder);
    ASSERT_TRUE (later.finish());
    EXPECT_EQ (later.lines(), juce::StringArray ("SignalledOther"));
    EXPECT_EQ (calls, 1);
}

TEST_F (SingleInstanceTest, ACopyHoldingTheLockWithoutAnsweringIsWaitedForWithinTheBound)
{
    // Started or ending, but not listening: the state of a copy before its listener runs or
    // after its shutdown began.
    auto first = std::make_unique<SingleInstance> (folder, SingleInstance::defaultTiming);
    ASSERT_EQ (first->acquire (counting()), Role::First);
    first->stopListening();
    EXPECT_FALSE (socketFile().exists());

    {
        SingleInstance late (folder, { 800, 1000 });
        const auto start = Clock::now();
        EXPECT_EQ (late.acquire (counting()), Role::OtherNotAnswering);
        EXPECT_GE (msSince (start), 800.0);
        EXPECT_LT (msSince (start), 4000.0);
        EXPECT_TRUE (late.problem().contains ("does not answer"));
    }

    auto takeover = std::async (std::launch::async, [this]
    {
        SingleInstance later (folder, { 10000, 1000 });
        return later.acquire ([] {});
    });
    ASSERT_EQ (takeover.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout);

    const auto released = Clock::now();
    first.reset();
    ASSERT_EQ (takeover.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    EXPECT_EQ (takeover.get(), Role::First);
    EXPECT_LT (msSince (released), 1000.0);
    EXPECT_EQ (calls, 0);
}

TEST_F (SingleInstanceTest, ALaunchWhileTheFirstCopyIsClosingOutwaitsItAndStartsInItsPlace)
{
    // The longest a closing copy holds the lock: its services' waits for their workers.
    const int longestShutdownMs = SelfUpdate::shutdownWaitMs + InstallManager::shutdownWaitMs
                                + Catalog::shutdownWaitMs + AuthManager::shutdownWaitMs;
    EXPECT_GT (SingleInstance::defaultTiming.retryForMs, longestShutdownMs);

    auto closing = std::make_unique<SingleInstance> (folder, SingleInstance::defaultTiming);
    ASSERT_EQ (closing->acquire (counting()), Role::First);
    closing->stopListening(); // its shutdown has begun: socket gone, lock still held

    auto launch = std::async (std::launch::async, [this]
    {
        SingleInstance later (folder, SingleInstance::defaultTiming);
        return later.acquire ([] {});
    });
    // A shutdown of some seconds, longer than a launch used to wait.
    ASSERT_EQ (launch.wait_for (std::chrono::milliseconds (6000)), std::future_status::timeout);

    closing.reset();
    ASSERT_EQ (launch.wait_for (std::chrono::seconds (10)), std::future_status::ready);
    EXPECT_EQ (launch.get(), Role::First);
}

TEST_F (SingleInstanceTest, CallersThatSayNothingDoNotKeepALaunchWaiting)
{
    constexpr int clientDeadlineMs = 4000;
    SingleInstance first (folder, { 5000, clientDeadlineMs });
    ASSERT_EQ (first.acquire (counting()), Role::First);

    // As many as the listener used to queue, and one that stops halfway through the request.
    std::vector<FileDescriptor> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back (connectTo (socketFile()));
    ASSERT_EQ (::send (idle.back().get(), "vsk:", 4, MSG_NOSIGNAL), 4);
    for (const auto& fd : idle)
        ASSERT_TRUE (fd.isValid());

    const auto start = Clock::now();
    Probe later (folder);
    ASSERT_TRUE (later.started);
    ASSERT_TRUE (later.finish());
    EXPECT_EQ (later.lines(), juce::StringArray ("SignalledOther"));
    EXPECT_EQ (calls, 1);
    EXPECT_LT (msSince (start), (double) clientDeadlineMs) << "the launch waited for an idle caller";

    // Each of them is still hung up on, unanswered, once its own deadline has passed.
    for (const auto& fd : idle)
        EXPECT_EQ (receivedUntilClosed (fd.get()), "");
    EXPECT_EQ (calls, 1);
}

TEST_F (SingleInstanceTest, ACallerOfAnotherUserIsNotHeard)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";

    SingleInstance first (folder, SingleInstance::defaultTiming);
    ASSERT_EQ (first.acquire (counting()), Role::First);

    // Let anybody reach the socket, so that only the check of the caller's user stands in the way.
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0711), 0);
    ASSERT_EQ (::chmod (socketFile().getFullPathName().toRawUTF8(), 0777), 0);

    const auto address = addressOf (socketFile());
    const auto requestSize = std::strlen (SingleInstance::showRequest);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // Only async-signal-safe calls from here: the parent has other threads.
        if (::setgid (nobody) != 0 || ::setuid (nobody) != 0)
            ::_exit (10);
        const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect (fd, (const sockaddr*) &address, sizeof (address)) != 0)
            ::_exit (11);
        // Fails when the listener has already hung up on us, which is what should happen.
        [[maybe_unused]] const auto sent = ::send (fd, SingleInstance::showRequest, requestSize, MSG_NOSIGNAL);
        pollfd wait { fd, POLLIN, 0 };
        char answer[16];
        if (::poll (&wait, 1, 5000) != 1)
            ::_exit (13);                                // neither answered nor hung up on
        ::_exit (::recv (fd, answer, sizeof (answer), 0) > 0 ? 14 : 0);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "10 setuid, 11 connect, 13 no hang-up, 14 answered";

    // A caller of this user is heard after it; had the other one been heard too, its callback
    // would have come first.
    Probe later (folder);
    ASSERT_TRUE (later.finish());
    EXPECT_EQ (later.lines(), juce::StringArray ("SignalledOther"));
    EXPECT_EQ (calls, 1);
}

TEST_F (SingleInstanceTest, AFolderOthersCouldTamperWithIsNotUsed)
{
    const auto real = scratch / "real";
    const auto mkdirWithMode = [] (const juce::File& dir, mode_t mode)
    {
        return ::mkdir (dir.getFullPathName().toRawUTF8(), 0700) == 0
            && ::chmod (dir.getFullPathName().toRawUTF8(), mode) == 0;
    };

    const struct
    {
        const char* what;
        std::function<bool (const juce::File&)> make;
        const char* problem;
        bool needsRoot;
    } cases[] = {
        { "a symbolic link to a private folder",
          [&] (const juce::File& f) { return mkdirWithMode (real, 0700) && real.createSymbolicLink (f, true); },
          "is a symbolic link", false },
        { "writable by its group", [&] (const juce::File& f) { return mkdirWithMode (f, 0770); },
          "may be written to", false },
        { "writable by everybody, even sticky", [&] (const juce::File& f) { return mkdirWithMode (f, 01777); },
          "may be written to", false },
        { "a plain file", [] (const juce::File& f) { return f.replaceWithText ("x"); }, "is not a folder", false },
        { "another user's",
          [&] (const juce::File& f)
          { return mkdirWithMode (f, 0700) && ::chown (f.getFullPathName().toRawUTF8(), nobody, nobody) == 0; },
          "belongs to another user", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;

        TempDir place;
        const auto target = place / "instance";
        ASSERT_TRUE (c.make (target));

        SingleInstance instance (target, SingleInstance::defaultTiming);
        EXPECT_EQ (instance.acquire (counting()), Role::Unavailable);
        EXPECT_TRUE (instance.problem().contains (c.problem)) << instance.problem();
        EXPECT_FALSE (real.getChildFile (SingleInstance::lockFileName).exists());
        EXPECT_FALSE (target.getChildFile (SingleInstance::lockFileName).existsAsFile());
        real.deleteRecursively();
    }
}

TEST_F (SingleInstanceTest, EndingWhileACallerIsMidwayIsPromptAndCallsNothingMore)
{
    const struct
    {
        const char* what;
        std::string sent;
    } cases[] = {
        { "half a request, the rest of which it would wait 10 s for", "vsk:" },
        { "the whole request, whose callback it would wait 2 s for", SingleInstance::showRequest },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto first = std::make_unique<SingleInstance> (folder, SingleInstance::Timing { 5000, 10000 });
        ASSERT_EQ (first->acquire (counting()), Role::First);

        const auto caller = connectTo (socketFile());
        ASSERT_TRUE (caller.isValid());
        ASSERT_EQ (::send (caller.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), (ssize_t) c.sent.size());
        ASSERT_TRUE (waitUntilReadByPeer (caller.get()));

        // No message loop runs until the object is gone, as at a quit.
        const auto start = Clock::now();
        first.reset();
        EXPECT_LT (msSince (start), 1000.0);
        EXPECT_EQ (receivedUntilClosed (caller.get()), "");

        pumpFor (200);
        EXPECT_EQ (calls, 0);
    }
}

TEST (SingleInstance, TheFolderIsTheUsersRuntimeFolderOrElseOneOfTheirsInTmp)
{
    const auto inTmp = "/tmp/vesk-license-manager-" + juce::String ((juce::int64) ::geteuid());
    const struct
    {
        std::optional<juce::String> runtime;
        juce::String folder;
    } cases[] = {
        { juce::String ("/run/user/4321"), "/run/user/4321/vesk-license-manager" },
        { std::nullopt, inTmp },
        { juce::String(), inTmp },
        { juce::String ("run/user/4321"), inTmp }, // not an absolute path: not trusted
    };

    for (const auto& c : cases)
    {
        ScopedEnv runtime ("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ (SingleInstance::defaultFolder().getFullPathName(), c.folder) << c.runtime.value_or ("(unset)");
    }
}
