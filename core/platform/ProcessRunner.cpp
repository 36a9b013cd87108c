#include "ProcessRunner.h"

#include "Utf8.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
 #include <sys/syscall.h>
#elif defined(__APPLE__)
 #include <sys/event.h>
#endif

extern char** environ;

namespace vsk
{

namespace
{
    // How long one wait for output lasts before the child's state is looked at again, where
    // the system cannot tell us when the child ends.
    constexpr int pollSliceMs = 50;

    class Descriptor
    {
    public:
        explicit Descriptor (int value = -1) : fd (value) {}
        ~Descriptor() { reset(); }
        Descriptor (const Descriptor&) = delete;
        Descriptor& operator= (const Descriptor&) = delete;

        int get() const { return fd; }
        void reset()
        {
            if (fd >= 0)
                ::close (fd);
            fd = -1;
        }

    private:
        int fd;
    };

    class SpawnSetup
    {
    public:
        SpawnSetup()
        {
            ::posix_spawn_file_actions_init (&actions);
            ::posix_spawnattr_init (&attributes);
        }

        ~SpawnSetup()
        {
            ::posix_spawn_file_actions_destroy (&actions);
            ::posix_spawnattr_destroy (&attributes);
        }

        SpawnSetup (const SpawnSetup&) = delete;
        SpawnSetup& operator= (const SpawnSetup&) = delete;

        bool prepare (int outputFd)
        {
            bool ok = ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0) == 0
                   && ::posix_spawn_file_actions_adddup2 (&actions, outputFd, 1) == 0
                   && ::posix_spawn_file_actions_adddup2 (&actions, outputFd, 2) == 0;
           #if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
            // Descriptors that other threads opened without close-on-exec stay with us.
            ok = ok && ::posix_spawn_file_actions_addclosefrom_np (&actions, 3) == 0;
           #endif

            // Its own process group, so a time-out can stop the child together with whatever it
            // started; default signal handling and an empty signal mask, whatever ours are.
            short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
           #if defined(__APPLE__)
            flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
           #endif
            sigset_t none, defaults;
            sigemptyset (&none);
            sigemptyset (&defaults);
            for (int sig : { SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2 })
                sigaddset (&defaults, sig);

            return ok
                && ::posix_spawnattr_setflags (&attributes, flags) == 0
                && ::posix_spawnattr_setpgroup (&attributes, 0) == 0
                && ::posix_spawnattr_setsigmask (&attributes, &none) == 0
                && ::posix_spawnattr_setsigdefault (&attributes, &defaults) == 0;
        }

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
    };

    // A descriptor that becomes readable once the child has ended, so the wait for its end
    // needs no sleeping: a pidfd on Linux, a kqueue watching the process on macOS. Invalid
    // where neither is available; the run then looks at the child every few milliseconds.
    class ExitWatch
    {
    public:
        explicit ExitWatch (pid_t pid) : descriptor (open (pid)) {}

        int get() const { return descriptor.get(); }
        bool valid() const { return get() >= 0; }

    private:
        static int open (pid_t pid)
        {
           #if defined(__linux__) && defined(SYS_pidfd_open)
            return static_cast<int> (::syscall (SYS_pidfd_open, pid, 0)); // close-on-exec by itself
           #elif defined(__APPLE__)
            const int queue = ::kqueue();
            if (queue < 0)
                return -1;
            struct kevent change;
            EV_SET (&change, static_cast<uintptr_t> (pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
            if (::kevent (queue, &change, 1, nullptr, 0, nullptr) == 0)
                return queue;
            ::close (queue);
            return -1;
           #else
            juce::ignoreUnused (pid);
            return -1;
           #endif
        }

        Descriptor descriptor;
    };

    juce::int64 nowMs()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }

    // A pipe whose ends no other child started meanwhile (by another thread) inherits.
    bool openPipe (int ends[2])
    {
       #if defined(__APPLE__)
        if (::pipe (ends) != 0)
            return false;
        ::fcntl (ends[0], F_SETFD, FD_CLOEXEC);
        ::fcntl (ends[1], F_SETFD, FD_CLOEXEC);
        return true;
       #else
        return ::pipe2 (ends, O_CLOEXEC) == 0;
       #endif
    }

    ProcessResult notStarted (const juce::String& program)
    {
        ProcessResult result;
        result.error = "Could not start: " + program;
        return result;
    }

    // Reads what is there without blocking; false once the writing side is closed for good.
    bool readAvailable (int fd, std::string& into)
    {
        char buffer[65536];
        for (;;)
        {
            const auto count = ::read (fd, buffer, sizeof (buffer));
            if (count > 0)
            {
                into.append (buffer, (size_t) count);
                continue;
            }
            if (count == 0)
                return false;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // The child's end as waitpid reports it. `known` stays false when the child vanished without
    // a status (someone else reaped it): that run must not pass for a success either.
    struct Ending
    {
        bool ended = false;
        bool known = false;
        int status = 0;
    };

    void collect (pid_t pid, Ending& ending, bool block)
    {
        for (;;)
        {
            int status = 0;
            const auto r = ::waitpid (pid, &status, block ? 0 : WNOHANG);
            if (r == pid)
            {
                ending = { true, true, status };
                return;
            }
            if (r == 0)
                return;
            if (errno != EINTR)
            {
                ending = { true, false, 0 };
                return;
            }
        }
    }
} // namespace

ProcessResult ProcessRunner::run (const juce::StringArray& command, int timeoutMs)
{
    const auto program = command[0];
    if (program.isEmpty())
        return notStarted (program);

    int ends[2];
    if (! openPipe (ends))
        return notStarted (program);
    Descriptor readEnd (ends[0]), writeEnd (ends[1]);

    SpawnSetup setup;
    if (! setup.prepare (writeEnd.get()))
        return notStarted (program);

    std::vector<std::string> storage;
    storage.reserve ((size_t) command.size());
    for (const auto& part : command)
        storage.emplace_back (part.toStdString());
    std::vector<char*> argv;
    for (auto& part : storage)
        argv.push_back (part.data());
    argv.push_back (nullptr);

    pid_t pid = 0;
    const auto spawned = ::posix_spawn (&pid, storage.front().c_str(), &setup.actions, &setup.attributes,
                                        argv.data(), environ);
    writeEnd.reset();
    if (spawned != 0)
        return notStarted (program);

    ProcessResult result;
    result.started = true;

    ::fcntl (readEnd.get(), F_SETFL, ::fcntl (readEnd.get(), F_GETFL) | O_NONBLOCK);

    const bool limited = timeoutMs > 0;
    const auto deadline = nowMs() + timeoutMs;
    const ExitWatch exitWatch (pid);
    std::string bytes;
    bool outputOpen = true, timedOut = false;
    Ending ending;

    while (outputOpen || ! ending.ended)
    {
        if (! outputOpen && ! limited)
        {
            collect (pid, ending, true);
            continue;
        }

        // Without an exit watch the child's state is looked at between slices.
        int waitMs = exitWatch.valid() ? -1 : pollSliceMs;
        if (limited)
        {
            const auto remaining = deadline - nowMs();
            if (remaining <= 0)
            {
                timedOut = true;
                break;
            }
            waitMs = (int) (waitMs < 0 ? remaining : juce::jmin ((juce::int64) waitMs, remaining));
        }

        pollfd entries[2];
        nfds_t count = 0;
        if (outputOpen)
            entries[count++] = { readEnd.get(), POLLIN, 0 };
        if (exitWatch.valid())
            entries[count++] = { exitWatch.get(), POLLIN, 0 };

        if (count == 0)
        {
            // The child closed its output but runs on: look again shortly.
            ::poll (nullptr, 0, juce::jmin (waitMs, 10));
        }
        else if (::poll (entries, count, waitMs) > 0 && outputOpen && entries[0].revents != 0)
        {
            outputOpen = readAvailable (readEnd.get(), bytes);
        }

        if (! ending.ended)
        {
            collect (pid, ending, false);
            if (ending.ended && outputOpen)
            {
                // Everything the child itself wrote is in the pipe by now; a grandchild that keeps
                // the pipe open is not waited for.
                readAvailable (readEnd.get(), bytes);
                outputOpen = false;
            }
        }
    }

    // Whatever the child printed, as text every reader can walk safely (see Utf8.h).
    result.output = Utf8::decode (bytes.data(), bytes.size());

    if (timedOut)
    {
        ::kill (-pid, SIGKILL);
        ::kill (pid, SIGKILL);
        collect (pid, ending, true);
        return result;
    }

    // The exit code tells the callers what happened; `error` stays empty for a run that started,
    // because callers show it to the user as the reason a run could not even begin.
    if (ending.known && WIFEXITED (ending.status))
        result.exitCode = WEXITSTATUS (ending.status);
    else if (ending.known && WIFSIGNALED (ending.status))
        result.exitCode = 128 + WTERMSIG (ending.status);
    return result;
}

} // namespace vsk
