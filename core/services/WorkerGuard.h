#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vsk
{

// Shared (through a std::shared_ptr) by a service and a worker thread that the service may
// have to leave behind at shutdown, because the worker is blocked in a call that only a
// person can end, such as an administrator password prompt.
//
// The worker holds the guard, through a Use, whenever it touches the service or anything the
// service refers to (the log, the API client, the catalogue), and lets go of it only around
// such a blocking call. When the service's wait for the worker has run out, it calls
// leaveBehind(), which waits for the worker to be between two uses and marks it as left
// behind. From then on the worker touches nothing outside its own copies and this guard, and
// ends as soon as its blocking call returns.
class WorkerGuard
{
public:
    class Use
    {
    public:
        explicit Use (WorkerGuard& guardToHold) : guard (guardToHold) { guard.lock.enter(); }
        ~Use() { guard.lock.exit(); }

        bool ownerAlive() const { return ! guard.leftBehind; }

        // Runs a call that may block for an unbounded time without holding the guard. False
        // when the owner left the worker behind meanwhile: the caller must then return at once.
        template <typename Call>
        bool whileReleased (Call&& blockingCall)
        {
            guard.lock.exit();
            std::forward<Call> (blockingCall)();
            guard.lock.enter();
            return ! guard.leftBehind;
        }

    private:
        WorkerGuard& guard;
        JUCE_DECLARE_NON_COPYABLE (Use)
    };

    // Owner side: waits until the worker is not using the owner, then cuts it loose.
    void leaveBehind()
    {
        const juce::ScopedLock sl (lock);
        leftBehind = true;
        anyWorkerLeftBehind() = true;
    }

    // Whether this process has cut a worker loose. Such a worker may still be blocked, and when
    // its call comes back it goes on reading objects that live as long as the process (the
    // platform object, the tools' paths, JUCE's own), which the static destructors free.
    static bool anyLeftBehind() { return anyWorkerLeftBehind(); }

    // The last step of a process that may have cut a worker loose. When one was, it ends the
    // process here with exitCode, standard output and error flushed but no static destructor
    // run under the worker; otherwise it returns, for the usual exit. Every file of the
    // program's own must already be closed (the log's last line written).
    static void endProcessIfAnyLeftBehind (int exitCode)
    {
        if (! anyLeftBehind())
            return;
        std::fflush (nullptr);
        std::quick_exit (exitCode);
    }

private:
    static std::atomic<bool>& anyWorkerLeftBehind()
    {
        static std::atomic<bool> flag { false }; // no destructor: safe to read at the very end
        return flag;
    }

    juce::CriticalSection lock;
    bool leftBehind = false; // written and read under lock only
};

} // namespace vsk
