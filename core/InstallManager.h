#pragma once

#include "ApiClient.h"
#include "Catalog.h"
#include "DownloadManager.h"
#include "Log.h"
#include "Settings.h"
#include "WorkerGuard.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace vsk
{

namespace test
{
    struct InstallManagerTestAccess;
}

// Installs, updates or uninstalls one product at a time on a worker thread of its own
// ("VskInstall"), reporting each step as a short text and a fraction, and finally an Outcome
// with a message for the user, both on the message thread.
//
// Install and update ask the vendor for a download grant, download the package into the
// downloads folder, check its size, SHA-256 digest and signature, refuse while a known audio
// application runs, run the package through the system installer with administrator rights,
// delete it after a successful run and detect the product again. Uninstall removes the
// product through the platform layer and checks that it is gone.
class InstallManager
{
public:
    enum class Operation
    {
        Install = 0,
        Update = 1,
        Uninstall = 2
    };

    struct Progress
    {
        juce::String text;
        double fraction = -1.0; // 0 to 1 while downloading; -1 for a step without measure
    };

    struct Outcome
    {
        bool ok = false;
        juce::String message;
        InstalledState installed; // the product's state after the operation
    };

    InstallManager (ApiClient& api, Catalog& catalog, Settings& settings, Log& log);
    ~InstallManager();

    // Message thread. Starts op on a copy of entry, or calls onDone at once with "Another
    // operation is still running." while one runs. Either callback may be empty.
    void start (Operation op, const Catalog::Entry& entry, std::function<void (Progress)> onProgress,
                std::function<void (Outcome)> onDone);

    // The licence id of the entry being processed; empty while idle.
    juce::String busyLicenseId() const;

    bool isBusy() const { return busy; }

    // Any thread. A running install or update stops at its next cancel point, or at once while it
    // asks for its download grant or downloads; uninstall ignores it.
    void cancel() { cancelRequested = true; }

    // The known audio applications that run now, each without its ".exe".
    static juce::StringArray runningDaws();

    static constexpr int shutdownWaitMs = 10000;

private:
    friend struct test::InstallManagerTestAccess; // lets tests hold the worker before its first step

    class Worker;

    void run();
    void report (const juce::String& text, double fraction); // worker side
    void showProgress (const Progress& progress);             // message thread
    void finish (const Outcome& outcome, const juce::String& licenseId);
    Outcome doInstallOrUpdate (const Catalog::Entry& entry, bool isUpdate, WorkerGuard::Use& use);
    Outcome doUninstall (const Catalog::Entry& entry, WorkerGuard::Use& use);

    ApiClient& api;
    Catalog& catalog;
    Settings& settings;
    Log& log;
    DownloadManager downloader;
    std::atomic<bool> busy { false };
    std::atomic<bool> cancelRequested { false };
    Operation operation = Operation::Install;
    Catalog::Entry entry;
    std::function<void (Progress)> onProgress;
    std::function<void (Outcome)> onDone;
    mutable juce::CriticalSection lock; // guards operation, entry, onProgress, onDone

    // The worker holds the guard while it uses this object and lets go only around the
    // administrator prompt, so shutdown can leave a worker waiting there behind.
    std::shared_ptr<WorkerGuard> guard { std::make_shared<WorkerGuard>() };
    std::unique_ptr<Worker> thread;
    juce::WeakReference<InstallManager> weakSelf; // the hand-offs' copies of it

    JUCE_DECLARE_WEAK_REFERENCEABLE (InstallManager)
    JUCE_DECLARE_NON_COPYABLE (InstallManager)
};

} // namespace vsk
