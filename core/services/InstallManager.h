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

// The one place where a product is changed on this computer. Only one change runs at a time,
// because two installer runs (or an install racing a removal) could leave a product half
// replaced; the work happens on the "VskInstall" thread so the window stays responsive, and
// every step and the final outcome come back on the message thread as texts a person can read.
//
// Nothing downloaded runs before it has passed the size, digest and signature checks, and a
// package is not kept once it has been installed. An uninstall is confirmed by detecting the
// product again afterwards rather than trusted from the removal's exit code.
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

    // Message thread. Works on its own copy of entry, so later catalogue changes cannot alter
    // an operation under way. While another one runs, onDone is refused at once instead.
    // Either callback may be empty.
    //
    // accountProductIds are the ids of every product of the account (Catalog::productIds), by
    // which the product's receipts are told from its siblings': take them from the catalogue
    // when the operation starts, not from an earlier copy. One that misses a product lets this
    // one claim that product's receipts, and an uninstall would then remove its plug-ins too.
    void start (Operation op, const Catalog::Entry& entry, const juce::StringArray& accountProductIds,
                std::function<void (Progress)> onProgress, std::function<void (Outcome)> onDone);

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
    Outcome doInstallOrUpdate (const Catalog::Entry& entry, const juce::StringArray& accountProductIds, bool isUpdate,
                               WorkerGuard::Use& use);
    Outcome doUninstall (const Catalog::Entry& entry, const juce::StringArray& accountProductIds, WorkerGuard::Use& use);

    ApiClient& api;
    Catalog& catalog;
    Settings& settings;
    Log& log;
    DownloadManager downloader;
    std::atomic<bool> busy { false };
    std::atomic<bool> cancelRequested { false };
    std::atomic<bool> shuttingDown { false }; // set only by the destructor
    Operation operation = Operation::Install;
    Catalog::Entry entry;
    juce::StringArray productIds; // the account's, as the operation's caller gave them
    std::function<void (Progress)> onProgress;
    std::function<void (Outcome)> onDone;
    mutable juce::CriticalSection lock; // guards operation, entry, productIds, onProgress, onDone

    // The worker holds the guard while it uses this object and lets go only around the
    // administrator prompt, so shutdown can leave a worker waiting there behind.
    std::shared_ptr<WorkerGuard> guard { std::make_shared<WorkerGuard>() };
    std::unique_ptr<Worker> thread;
    juce::WeakReference<InstallManager> weakSelf; // the hand-offs' copies of it

    JUCE_DECLARE_WEAK_REFERENCEABLE (InstallManager)
    JUCE_DECLARE_NON_COPYABLE (InstallManager)
};

} // namespace vsk
