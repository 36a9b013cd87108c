/*
 * Sets up a self-pipe for SIGINT and SIGTERM. The handler writes each signal's number as one byte
 * into a non-blocking pipe, and a watcher thread reads those bytes and posts the callback for each
 * non-zero one. A zero byte is only the destructor's wake-up. The constructor claims the
 * process-wide pipe slot with a compare-exchange before it starts the thread or installs handlers.
 * The destructor undoes this in reverse: it restores the handlers, frees the slot, cancels the
 * callback, then wakes and joins the thread.
 */
#include "QuitOnSignal.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vsk
{

const int QuitOnSignal::watchedSignals[QuitOnSignal::signalCount] = { SIGINT, SIGTERM };

namespace
{
    // The handler's only state: it must be readable inside a signal handler.
    std::atomic<int> signalPipe { -1 };
    // An atomic that may need a lock is not usable from a signal handler.
    static_assert (std::atomic<int>::is_always_lock_free);

    extern "C" void writeSignalToPipe (int signalNumber)
    {
        // The write can change errno under the code the signal interrupted, so it is restored
        // afterwards.
        const int savedErrno = errno;
        if (const int fd = signalPipe.load(); fd >= 0)
        {
            const auto byte = (unsigned char) signalNumber;
            // Non-blocking: with the pipe full a quit is already on its way, so losing one is fine.
            [[maybe_unused]] const auto written = ::write (fd, &byte, 1);
        }
        errno = savedErrno;
    }

    bool makePipe (FileDescriptor& readEnd, FileDescriptor& writeEnd)
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return false;
        readEnd.reset (fds[0]);
        writeEnd.reset (fds[1]);
        return ::fcntl (fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl (fds[1], F_SETFD, FD_CLOEXEC) == 0
            && ::fcntl (fds[1], F_SETFL, O_NONBLOCK) == 0;
    }
} // namespace

QuitOnSignal::QuitOnSignal (std::function<void()> onSignal)
    : callback (std::move (onSignal))
{
    if (! makePipe (readEnd, writeEnd))
        return;

    int expected = -1;
    // Only an empty slot is taken; a second object stops here with no thread, and active stays
    // false.
    if (! signalPipe.compare_exchange_strong (expected, writeEnd.get()))
        return;

    watcher = std::thread ([this] { watch(); });

    struct sigaction handler {};
    handler.sa_handler = writeSignalToPipe;
    handler.sa_flags = SA_RESTART;
    sigemptyset (&handler.sa_mask);

    for (int i = 0; i < signalCount; ++i)
    {
        if (::sigaction (watchedSignals[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN)
            continue;
        replaced[i] = ::sigaction (watchedSignals[i], &handler, nullptr) == 0;
        active = active || replaced[i];
    }
}

QuitOnSignal::~QuitOnSignal()
{
    for (int i = 0; i < signalCount; ++i)
        if (replaced[i])
            ::sigaction (watchedSignals[i], &previous[i], nullptr);

    // Clears the slot only if it still holds this object's write end.
    int ours = writeEnd.get();
    signalPipe.compare_exchange_strong (ours, -1);
    callback.cancel();

    if (watcher.joinable())
    {
        stopping = true;
        // Wakes the reader; if the pipe is full it is awake anyway and sees `stopping`.
        const unsigned char wake = 0;
        [[maybe_unused]] const auto written = ::write (writeEnd.get(), &wake, 1);
        watcher.join();
    }
}

void QuitOnSignal::watch()
{
    while (! stopping)
    {
        unsigned char received[64];
        const auto n = ::read (readEnd.get(), received, sizeof (received));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;

        // Signal numbers are never zero, so the destructor's zero byte posts nothing.
        for (ssize_t i = 0; i < n && ! stopping; ++i)
            if (received[i] != 0)
                callback.post();
    }
}

} // namespace vsk
