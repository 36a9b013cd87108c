#include "DesktopOpener.h"

#include "Utf8.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    juce::File& chosenProgram()
    {
        static juce::File file;
        return file;
    }

    juce::File defaultProgram()
    {
       #if JUCE_MAC
        return juce::File ("/usr/bin/open");
       #else
        const auto path = Utf8::environmentValue ("PATH", "/usr/local/bin:/usr/bin:/bin");
        for (const auto& folder : juce::StringArray::fromTokens (path, ":", {}))
        {
            if (! juce::File::isAbsolutePath (folder))
                continue;
            const auto candidate = juce::File (folder).getChildFile ("xdg-open");
            if (candidate.existsAsFile() && candidate.hasReadAccess())
                return candidate;
        }
        return {};
       #endif
    }

    // fork without the atfork handlers of the libraries we link: the children run no code of
    // theirs, and a handler is no place to wait for a lock another thread holds.
    pid_t forkProcess()
    {
       #if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        return ::_Fork();
       #else
        return ::fork();
       #endif
    }

    // Closes every descriptor from `first` on except `keep`. Runs in a forked child, so only
    // system calls: no allocation, no locks.
    void closeDescriptors (int first, int keep, int limit)
    {
       #if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        if (::close_range ((unsigned) first, (unsigned) keep - 1, 0) == 0
            && ::close_range ((unsigned) keep + 1, ~0u, 0) == 0)
            return;
       #endif
        for (int fd = first; fd < limit; ++fd)
            if (fd != keep)
                ::close (fd);
    }
} // namespace

void DesktopOpener::setProgram (const juce::File& program)
{
    chosenProgram() = program;
}

juce::File DesktopOpener::program()
{
    return chosenProgram() != juce::File() ? chosenProgram() : defaultProgram();
}

bool DesktopOpener::openUrl (const juce::URL& url)
{
    const auto text = url.toString (true);
    if (! (text.startsWithIgnoreCase ("https://") || text.startsWithIgnoreCase ("http://")))
        return false;
    return launch (text);
}

bool DesktopOpener::openFolder (const juce::File& folder)
{
    if (! folder.isDirectory())
        return false;
    return launch (folder.getFullPathName());
}

bool DesktopOpener::launch (const juce::String& argument)
{
    const auto exe = program();
    // An argument starting with "-" would be read as an option; ours are absolute paths and
    // http addresses.
    if (exe == juce::File() || argument.isEmpty() || argument.startsWithChar ('-'))
        return false;

    // Everything the children need is made before fork: after it only system calls are safe.
    std::string path = exe.getFullPathName().toStdString();
    std::string arg = argument.toStdString();
    char* argv[] = { path.data(), arg.data(), nullptr };
    const int limit = (int) juce::jlimit (256L, 65536L, ::sysconf (_SC_OPEN_MAX));

    // The grandchild writes errno here when exec fails; a successful exec closes it unwritten.
    int report[2];
   #if JUCE_MAC
    if (::pipe (report) != 0)
        return false;
    ::fcntl (report[0], F_SETFD, FD_CLOEXEC);
    ::fcntl (report[1], F_SETFD, FD_CLOEXEC);
   #else
    if (::pipe2 (report, O_CLOEXEC) != 0)
        return false;
   #endif
    const int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t child = forkProcess();
    if (child == 0)
    {
        // The middle child exits at once: the opener becomes the system's orphan, which the
        // system reaps, and we only wait for this short-lived one.
        const pid_t grandchild = forkProcess();
        if (grandchild != 0)
            ::_exit (grandchild < 0 ? 1 : 0);

        ::setsid();
        sigset_t none;
        ::sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);
        for (int sig : { SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2 })
            ::signal (sig, SIG_DFL);
        if (devNull >= 0)
        {
            ::dup2 (devNull, 0);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
        }
        closeDescriptors (3, report[1], limit);

        ::execv (argv[0], argv);
        const int error = errno;
        [[maybe_unused]] const auto written = ::write (report[1], &error, sizeof (error));
        ::_exit (127);
    }

    ::close (report[1]);
    if (devNull >= 0)
        ::close (devNull);
    if (child < 0)
    {
        ::close (report[0]);
        return false;
    }

    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}

    int execError = 0;
    ssize_t got = 0;
    while ((got = ::read (report[0], &execError, sizeof (execError))) < 0 && errno == EINTR) {}
    ::close (report[0]);

    return WIFEXITED (status) && WEXITSTATUS (status) == 0 && got == 0;
}

} // namespace vsk
