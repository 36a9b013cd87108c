#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vsk
{

// A GCancellable that a watcher thread cancels once a deadline has passed, unless the work
// finished first (this object went away). Blocking GLib/libsecret calls given it return
// G_IO_ERROR_CANCELLED at once when it fires; without one a hung Secret Service daemon holds
// each call for two 25 s D-Bus time-outs.
class CancellationDeadline
{
public:
    CancellationDeadline();
    ~CancellationDeadline();

    // False when no watcher thread could be started: the caller must then not make the call.
    bool start (int milliseconds);

    GCancellable* get() const { return cancellable; }

private:
    GCancellable* cancellable;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    std::thread watcher;

    CancellationDeadline (const CancellationDeadline&) = delete;
    CancellationDeadline& operator= (const CancellationDeadline&) = delete;
};

} // namespace vsk
