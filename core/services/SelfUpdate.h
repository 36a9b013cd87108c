#pragma once

#include "ApiClient.h"
#include "DownloadManager.h"
#include "Log.h"
#include "Models.h"
#include "WorkerGuard.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace vsk
{

// The manager's own update: asks the vendor for the latest release of the manager, tells
// whether it is newer than the running version (stored and broadcast as a State), and on
// request downloads, checks (size, digest, signature) and installs it through the system
// installer with administrator rights.
//
// Checks and installs run one after another on a job pool of one thread; their results come
// back on the message thread. A check's result is also broadcast as a change message.
class SelfUpdate : public juce::ChangeBroadcaster
{
public:
    struct State
    {
        bool checked = false;         // a check has completed, successfully or not
        bool updateAvailable = false; // the latest release is newer than the running version
        LmRelease release;            // as the vendor described it; all defaults after a failed check
        juce::String error;           // the customer's text of a failed check
    };

    using CheckCallback = std::function<void (State)>;
    using ProgressCallback = std::function<void (const juce::String& text, double fraction)>;
    using DoneCallback = std::function<void (bool ok, const juce::String& message)>;

    static constexpr int shutdownWaitMs = 8000;

    SelfUpdate (ApiClient& api, Log& log);
    ~SelfUpdate() override;

    // A copy of the last completed check's state; any thread.
    State getState() const;

    // Queues a check. done (may be empty) runs on the message thread once the new state is
    // readable through getState and listeners have been told, so it may rely on both.
    void check (CheckCallback done);

    // Queues a download and installation of the latest release. progress gets a text and a
    // fraction (-1: no measure); done hears the outcome exactly once unless this object goes
    // first. Both are delivered where the window lives, on the message thread, so a view may
    // update itself from them; passing nothing for either is fine.
    void downloadAndInstall (ProgressCallback progress, DoneCallback done);

    // Any thread. Stops the queued or running downloadAndInstall before its installer step: a
    // grant request or download in flight ends at once, and done gets false with "Cancelled."
    // or the download's "Download cancelled.". Once the installer runs it has no effect.
    void cancel() { installCancelled = true; }

private:
    using Job = std::function<void (WorkerGuard::Use&)>;

    void enqueue (Job job);
    void runCheck (const juce::WeakReference<SelfUpdate>& weak, const CheckCallback& done);
    void runInstall (WorkerGuard::Use& use, const juce::WeakReference<SelfUpdate>& weak,
                     const ProgressCallback& progress, const DoneCallback& done);

    std::atomic<bool> shuttingDown { false };     // set only by the destructor; stops a check's request
    std::atomic<bool> installCancelled { false }; // set by cancel() and the destructor; stops an install
    ApiClient& api;
    Log& log;
    DownloadManager downloader;
    mutable juce::CriticalSection stateLock; // guards state; never held across a request or a run
    State state;
    // Held by every job while it touches this object; lets the destructor leave behind a job
    // that is still waiting at the administrator prompt.
    std::shared_ptr<WorkerGuard> guard;
    std::unique_ptr<juce::ThreadPool> pool;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SelfUpdate)
    JUCE_DECLARE_NON_COPYABLE (SelfUpdate)
};

} // namespace vsk
