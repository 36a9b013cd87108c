/*
 * Gives each object one watcher thread. The thread sleeps on a condition variable until the
 * deadline, when it cancels the GCancellable, or until the destructor sets finished, when it exits
 * without cancelling.
 */
#include "CancellationDeadline.h"

#include <chrono>
#include <system_error>

namespace vsk
{

CancellationDeadline::CancellationDeadline() : cancellable (g_cancellable_new())
{
}

CancellationDeadline::~CancellationDeadline()
{
    {
        // finished is set under the lock so the waiting predicate sees it. Joining before the
        // unref means the watcher can never touch a released cancellable.
        const std::lock_guard<std::mutex> hold (mutex);
        finished = true;
    }
    wake.notify_one();
    if (watcher.joinable())
        watcher.join();
    g_object_unref (cancellable);
}

bool CancellationDeadline::start (int milliseconds)
{
    try
    {
        watcher = std::thread ([this, milliseconds] {
            std::unique_lock<std::mutex> hold (mutex);
            // The predicate guards against spurious wakeups and against a notify sent before the
            // wait began.
            if (! wake.wait_for (hold, std::chrono::milliseconds (milliseconds), [this] { return finished; }))
                g_cancellable_cancel (cancellable);
        });
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}

} // namespace vsk
