#include "SingleInstance.h"

#include "AppInfo.h"
#include "Utf8.h"

#if JUCE_LINUX
 #include <algorithm>
 #include <cerrno>
 #include <chrono>
 #include <cstdint>
 #include <cstdlib>
 #include <cstdio>
 #include <cstring>
 #include <memory>
 #include <string>
 #include <vector>

 #include <fcntl.h>
 #include <poll.h>
 #include <sys/eventfd.h>
 #include <sys/file.h>
 #include <sys/socket.h>
 #include <sys/stat.h>
 #include <sys/un.h>
 #include <unistd.h>
#endif

namespace vsk
{

SingleInstance::SingleInstance() : SingleInstance (defaultFolder(), defaultTiming) {}

SingleInstance::SingleInstance (const juce::File& folderToUse, Timing timingToUse)
    : folder (folderToUse), timing (timingToUse)
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
}

#if JUCE_LINUX

namespace
{
    constexpr const char* folderName = "vesk-license-manager";

    // Anything but the one request is dropped unanswered.
    constexpr const char* reply = "vsk:shown\n";

    // The listening copy waits this long for its callback before it leaves a caller
    // unanswered; the caller waits longer than that for the answer, so it is not missed.
    constexpr int heardWaitMs = 2000;
    constexpr int replyWaitMs = 3000;
    constexpr int retryPauseMs = 50;

    using Clock = std::chrono::steady_clock;

    class Deadline
    {
    public:
        explicit Deadline (int milliseconds) : end (Clock::now() + std::chrono::milliseconds (milliseconds)) {}

        int remainingMs() const
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - Clock::now()).count();
            return left > 0 ? (int) left : 0;
        }

        bool passed() const { return Clock::now() >= end; }

    private:
        Clock::time_point end;
    };

    juce::String lastError()
    {
        return Utf8::decode (std::strerror (errno));
    }

    enum class Wait { ready, stopped, timedOut, failed };

    // Waits until `fd` can be read (or has hung up), unless `stopFd` fires or time runs out.
    Wait waitReadable (int fd, int stopFd, const Deadline& deadline)
    {
        for (;;)
        {
            pollfd fds[2] = { { fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
            const int n = ::poll (fds, stopFd >= 0 ? 2 : 1, deadline.remainingMs());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Wait::failed;
            if (n == 0)
                return Wait::timedOut;
            if (stopFd >= 0 && fds[1].revents != 0)
                return Wait::stopped;
            return Wait::ready;
        }
    }

    // Reads until a line ends, `limit` bytes have come, the peer hangs up or time runs out.
    std::string readLine (int fd, int stopFd, const Deadline& deadline, size_t limit)
    {
        std::string text;
        while (text.size() < limit && (text.empty() || text.back() != '\n'))
        {
            if (waitReadable (fd, stopFd, deadline) != Wait::ready)
                break;
            char buffer[64];
            const auto n = ::recv (fd, buffer, std::min (sizeof (buffer), limit - text.size()), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            text.append (buffer, (size_t) n);
        }
        return text;
    }

    bool peerIsThisUser (int socket)
    {
        ucred peer {};
        socklen_t size = sizeof (peer);
        return ::getsockopt (socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof (peer)
            && peer.uid == ::geteuid();
    }

    bool sendAll (int socket, const char* text)
    {
        const auto size = std::strlen (text);
        return ::send (socket, text, size, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t) size;
    }

    // False when the path does not fit a socket address.
    bool socketAddress (const juce::File& folder, sockaddr_un& address)
    {
        const auto path = folder.getChildFile (SingleInstance::socketFileName).getFullPathName().toStdString();
        address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof (address.sun_path))
            return false;
        std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
        return true;
    }

    // Opens the folder, creating it first when missing, and accepts it only when it is a real
    // folder (no symbolic link), of this user, that nobody else may write to: anyone who can
    // write there could take the lock or answer in place of the running copy. The checks are
    // made on the opened descriptor, so the folder cannot be swapped between check and use.
    FileDescriptor openPrivateFolder (const juce::File& folder, juce::String& why)
    {
        const auto path = folder.getFullPathName().toStdString();
        if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
        {
            why = "cannot be created (" + lastError() + ")";
            return FileDescriptor();
        }

        FileDescriptor fd (::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (! fd.isValid())
            why = errno != ELOOP && errno != ENOTDIR ? "cannot be opened (" + lastError() + ")"
                : ::lstat (path.c_str(), &info) == 0 && S_ISLNK (info.st_mode) ? "is a symbolic link"
                : "is not a folder";
        else if (::fstat (fd.get(), &info) != 0)
            why = "cannot be examined (" + lastError() + ")";
        else if (info.st_uid != ::geteuid())
            why = "belongs to another user";
        else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            why = "may be written to by other users";
        else
            return fd;

        return FileDescriptor();
    }

    enum class Lock { taken, busy, failed };

    Lock tryLock (int fd)
    {
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return Lock::taken;
            if (errno == EWOULDBLOCK)
                return Lock::busy;
            if (errno != EINTR)
                return Lock::failed;
        }
    }

    // One attempt to reach the running copy: true only when it answered that it was heard.
    bool tellRunningCopy (const juce::File& folder)
    {
        sockaddr_un address;
        if (! socketAddress (folder, address))
            return false;

        FileDescriptor socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Non-blocking: a full backlog, or a copy that is just going away, must not hold us.
        if (! socket.isValid() || ::connect (socket.get(), (const sockaddr*) &address, sizeof (address)) != 0)
            return false;
        if (! peerIsThisUser (socket.get()) || ! sendAll (socket.get(), SingleInstance::showRequest))
            return false;

        return readLine (socket.get(), -1, Deadline (replyWaitMs), std::strlen (reply)) == reply;
    }
} // namespace

juce::File SingleInstance::defaultFolder()
{
    if (const auto runtime = Utf8::environmentValue ("XDG_RUNTIME_DIR"); runtime.startsWithChar ('/'))
        return juce::File (runtime).getChildFile (folderName);

    const auto uid = juce::String ((juce::int64) ::geteuid());
    return juce::File ("/tmp").getChildFile (juce::String (folderName) + "-" + uid);
}

SingleInstance::Role SingleInstance::report (Role role, const juce::String& text)
{
    problemText = juce::String (AppInfo::productName) + ": " + text;
    std::fprintf (stderr, "%s\n", problemText.toRawUTF8());
    return role;
}

SingleInstance::Role SingleInstance::acquire (std::function<void()> onAnotherInstance)
{
    jassert (! lockFd.isValid()); // once per object

    const auto unguarded = [this] (const juce::String& why)
    {
        return report (Role::Unavailable, folder.getFullPathName() + " " + why
                                              + "; starting without the check for a running copy.");
    };

    juce::String why;
    folderFd = openPrivateFolder (folder, why);
    if (! folderFd.isValid())
        return unguarded (why);

    // Non-blocking as well: opening a FIFO planted under that name must not hang start-up.
    lockFd.reset (::openat (folderFd.get(), lockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            0600));
    struct stat info {};
    if (! lockFd.isValid() || ::fstat (lockFd.get(), &info) != 0 || ! S_ISREG (info.st_mode)
        || info.st_uid != ::geteuid())
    {
        lockFd.reset();
        return unguarded ("holds no usable lock file");
    }

    callback = std::make_unique<MessageThreadCallback> (std::move (onAnotherInstance));

    // The lock held but nobody answering is a copy still starting or already ending: keep
    // trying until it answers, or ends and leaves the lock to us.
    const Deadline giveUp (timing.retryForMs);
    for (;;)
    {
        switch (tryLock (lockFd.get()))
        {
            case Lock::taken:
                startListening();
                return Role::First;
            case Lock::failed:
            {
                const auto error = lastError();
                lockFd.reset();
                return unguarded ("refuses the lock (" + error + ")");
            }
            case Lock::busy:
                break;
        }

        if (tellRunningCopy (folder))
        {
            callback.reset();
            lockFd.reset();
            return Role::SignalledOther;
        }

        if (giveUp.passed())
        {
            callback.reset();
            lockFd.reset();
            return report (Role::OtherNotAnswering, "a copy is already running but does not answer; quitting.");
        }

        juce::Thread::sleep (retryPauseMs);
    }
}

void SingleInstance::startListening()
{
    // Only the holder of the lock may remove a socket file: one left here was a crashed copy's.
    ::unlinkat (folderFd.get(), socketFileName, 0);

    const auto unreachable = [this] (const juce::String& why)
    {
        report (Role::First, folder.getFullPathName() + " " + why + "; later launches will not reach this window.");
        listenFd.reset();
    };

    sockaddr_un address;
    if (! socketAddress (folder, address))
        return unreachable ("is too long a path for a socket");

    listenFd.reset (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    stopEvent.reset (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (! listenFd.isValid() || ! stopEvent.isValid()
        || ::bind (listenFd.get(), (const sockaddr*) &address, sizeof (address)) != 0
        || ::listen (listenFd.get(), maxCallers) != 0)
        return unreachable ("cannot be listened in (" + lastError() + ")");

    listener = std::thread ([this] { listen(); });
}

namespace
{
    // One connection to the listening copy, from its accept to its hang-up.
    struct Caller
    {
        FileDescriptor socket;
        std::string received;
        std::shared_ptr<FileDescriptor> heard; // set once the request is complete and posted
        Deadline deadline;
    };

    // Reads what has come; false when the caller is done with: hung up, or sent anything but
    // the one request.
    bool readRequest (Caller& caller)
    {
        const std::string request = SingleInstance::showRequest;
        for (;;)
        {
            char buffer[64];
            const auto wanted = std::min (sizeof (buffer), request.size() - caller.received.size());
            const auto n = ::recv (caller.socket.get(), buffer, wanted, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true;
            if (n <= 0)
                return false;
            caller.received.append (buffer, (size_t) n);
            if (request.compare (0, caller.received.size(), caller.received) != 0)
                return false;
            if (caller.received.size() == request.size())
                return true;
        }
    }

    // Hands a complete request to the message thread; false when it cannot be.
    bool postRequest (Caller& caller, MessageThreadCallback& callback)
    {
        // An eventfd of the connection's own, shared with the posted call: the call may run
        // long after this connection has been given up.
        caller.heard = std::make_shared<FileDescriptor> (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (! caller.heard->isValid())
            return false;

        caller.deadline = Deadline (heardWaitMs);
        return callback.post ([heard = caller.heard]
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (heard->get(), &one, sizeof (one));
        });
    }
} // namespace

void SingleInstance::listen()
{
    std::vector<Caller> callers;
    std::vector<pollfd> fds;

    for (;;)
    {
        // The listening socket, the stop event, then for each caller whatever it waits for.
        fds.assign ({ { listenFd.get(), POLLIN, 0 }, { stopEvent.get(), POLLIN, 0 } });
        int timeoutMs = -1;
        for (const auto& caller : callers)
        {
            fds.push_back ({ caller.heard != nullptr ? caller.heard->get() : caller.socket.get(), POLLIN, 0 });
            const auto left = caller.deadline.remainingMs();
            timeoutMs = timeoutMs < 0 ? left : std::min (timeoutMs, left);
        }

        if (::poll (fds.data(), (nfds_t) fds.size(), timeoutMs) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;

        // Served in place; a caller that is done with is closed by its erasure.
        std::vector<Caller> remaining;
        for (size_t i = 0; i < callers.size(); ++i)
        {
            auto& caller = callers[i];
            bool keep = ! caller.deadline.passed();
            if (keep && fds[i + 2].revents != 0)
            {
                if (caller.heard != nullptr)
                {
                    sendAll (caller.socket.get(), reply);
                    keep = false;
                }
                else
                {
                    keep = readRequest (caller);
                    if (keep && caller.received.size() == std::strlen (showRequest))
                        keep = postRequest (caller, *callback);
                }
            }
            if (keep)
                remaining.push_back (std::move (caller));
        }
        callers = std::move (remaining);

        if (fds[0].revents == 0)
            continue;
        if ((fds[0].revents & POLLIN) == 0)
            return; // the listening socket itself failed

        for (;;)
        {
            FileDescriptor client (::accept4 (listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (! client.isValid())
                break;
            if (! peerIsThisUser (client.get()))
                continue;
            if ((int) callers.size() >= maxCallers)
                callers.erase (callers.begin());
            callers.push_back ({ std::move (client), {}, nullptr, Deadline (timing.clientDeadlineMs) });
        }
    }
}

void SingleInstance::stopListening()
{
    if (callback != nullptr)
        callback->cancel();

    if (listener.joinable())
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (stopEvent.get(), &one, sizeof (one));
        listener.join();
    }

    if (listenFd.isValid())
    {
        listenFd.reset();
        ::unlinkat (folderFd.get(), socketFileName, 0);
    }
}

#else

juce::File SingleInstance::defaultFolder()
{
    return {};
}

SingleInstance::Role SingleInstance::acquire (std::function<void()>)
{
    return Role::Unavailable;
}

void SingleInstance::stopListening() {}

SingleInstance::Role SingleInstance::report (Role role, const juce::String&)
{
    return role;
}

void SingleInstance::startListening() {}
void SingleInstance::listen() {}

#endif

} // namespace vsk
