#include "InstallManager.h"

#include "Detection.h"
#include "ErrorMapping.h"
#include "MessageThread.h"
#include "Platform.h"
#include "UrlOrigin.h"

namespace vsk
{

namespace
{
    const char* const productInfoMissing = "The product information could not be loaded. Please refresh and try again.";
    const char* const filesLeftInPlace = "Some files could not be removed safely, and the log names them.";
    const char* const verificationFailed = "Installer verification failed.";

    // Executable names of the audio applications that keep plug-in files open while they run.
    const juce::StringArray& knownAudioApplications()
    {
        static const juce::StringArray names {
            "ProTools.exe",          "Ableton Live 12 Suite.exe", "Ableton Live 12 Standard.exe",
            "Ableton Live 12 Lite.exe", "Ableton Live 11 Suite.exe", "Ableton Live 11 Standard.exe",
            "Ableton Live 11 Lite.exe", "Ableton Live 10 Suite.exe", "Cubase12.exe",
            "Cubase13.exe",          "Cubase14.exe",              "Nuendo12.exe",
            "Nuendo13.exe",          "Nuendo14.exe",              "reaper.exe",
            "Studio One.exe",        "FL64.exe",                  "FL.exe",
            "Bitwig Studio.exe",     "LUNA.exe",                  "Cakewalk.exe",
            "Waveform12.exe",        "Waveform13.exe",            "Reason.exe",
            "Mixcraft.exe",          "Samplitude.exe",            "Sequoia.exe",
            "Sonar.exe",             "AudioPluginHost.exe",       "pluginval.exe"
        };
        return names;
    }

    juce::String installedVersionSuffix (const InstalledState& state)
    {
        const bool known = state.version.isNotEmpty() && state.version != "unknown";
        return known ? " (version " + state.version + ")." : juce::String (".");
    }
} // namespace

class InstallManager::Worker : public juce::Thread
{
public:
    explicit Worker (InstallManager& ownerToRun) : juce::Thread ("VskInstall"), owner (ownerToRun) {}
    void run() override { owner.run(); }

    // For a worker that its manager cut loose: the thread object must outlive its thread, and
    // the manager no longer waits, so a thread of its own waits for the end and frees the
    // object. Nothing waits for that thread in turn; at the end of the process it simply goes.
    // Should no thread start, the object stays to the end of the process: freeing it here
    // would mean waiting for the run, or pulling it from under its thread.
    static void freeWhenEnded (std::unique_ptr<Worker> worker)
    {
        auto* running = worker.release();
        juce::Thread::launch ([running]
        {
            running->waitForThreadToExit (-1);
            delete running;
        });
    }

private:
    InstallManager& owner;
};

InstallManager::InstallManager (ApiClient& apiToUse, Catalog& catalogToUse, Settings& settingsToUse, Log& logToUse)
    : api (apiToUse), catalog (catalogToUse), settings (settingsToUse), log (logToUse), downloader (logToUse),
      thread (std::make_unique<Worker> (*this))
{
    // Made here, on the message thread, so the worker only ever copies an existing reference.
    weakSelf = this;

    // At the program's start nothing of ours downloads yet: an unfinished file that nobody holds
    // was left by a run that died during its transfer (the self-update's too: it shares the
    // folder). One that a second copy of the program is still writing stays.
    downloader.removeUnfinished (Settings::downloadsDirectory());
}

InstallManager::~InstallManager()
{
    shuttingDown = true;    // also ends a token renewal under way, which a Cancel never does
    cancelRequested = true; // a running download stops at its next chunk

    // Not stopThread(): after its time-out that kills the thread, wherever it is.
    if (! thread->waitForThreadToExit (shutdownWaitMs))
    {
        // The worker is blocked in a privileged run (a password prompt nobody answers, say).
        // Cut loose, it no longer touches this object and finishes when the run comes back.
        guard->leaveBehind();
        if (thread->isThreadRunning())
            Worker::freeWhenEnded (std::move (thread));
    }

    masterReference.clear();
}

void InstallManager::start (Operation op, const Catalog::Entry& entryToProcess, const juce::StringArray& accountProductIds,
                            std::function<void (Progress)> progress, std::function<void (Outcome)> done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    if (busy.exchange (true))
    {
        if (done)
        {
            Outcome refused;
            refused.message = "Another operation is still running.";
            done (refused);
        }
        return;
    }

    {
        const juce::ScopedLock sl (lock);
        operation = op;
        entry = entryToProcess;
        productIds = accountProductIds;
        onProgress = std::move (progress);
        onDone = std::move (done);
    }
    cancelRequested = false;

    // The previous run posts its completion as its very last step; at most it is returning now.
    thread->waitForThreadToExit (-1);
    thread->startThread();
}

juce::String InstallManager::busyLicenseId() const
{
    const juce::ScopedLock sl (lock);
    return busy ? entry.license.licenseId : juce::String();
}

juce::StringArray InstallManager::runningDaws()
{
    // A nameless entry would read as a gap in "Please close , Live".
    juce::StringArray running;
    for (const auto& name : platform().runningApplications (knownAudioApplications()))
        if (const auto shown = name.upToLastOccurrenceOf (".exe", false, true); shown.trim().isNotEmpty())
            running.add (shown);
    return running;
}

void InstallManager::run()
{
    // Copied first: it stays valid even if this object is destroyed while the run is left behind.
    const auto heldGuard = guard;
    WorkerGuard::Use use (*heldGuard);

    Operation op;
    Catalog::Entry current;
    juce::StringArray accountProductIds;
    {
        const juce::ScopedLock sl (lock);
        op = operation;
        current = entry;
        accountProductIds = productIds;
    }

    Outcome outcome;
    switch (op)
    {
        case Operation::Install: outcome = doInstallOrUpdate (current, accountProductIds, false, use); break;
        case Operation::Update: outcome = doInstallOrUpdate (current, accountProductIds, true, use); break;
        case Operation::Uninstall: outcome = doUninstall (current, accountProductIds, use); break;
    }

    if (! use.ownerAlive())
        return;

    if (current.manifest.valid)
        outcome.installed = platform().detectInstalled (current.manifest, accountProductIds);

    juce::MessageManager::callAsync ([weak = weakSelf, outcome, licenseId = current.license.licenseId]
    {
        if (auto* self = weak.get())
            self->finish (outcome, licenseId);
    });
}

void InstallManager::finish (const Outcome& outcome, const juce::String& licenseId)
{
    VSK_ASSERT_MESSAGE_THREAD;
    std::function<void (Outcome)> done;
    {
        const juce::ScopedLock sl (lock);
        done = std::move (onDone);
        onDone = nullptr;
        onProgress = nullptr;
    }
    busy = false;
    catalog.redetect (licenseId);
    if (done)
        done (outcome); // may start the next operation
}

void InstallManager::report (const juce::String& text, double fraction)
{
    juce::MessageManager::callAsync ([weak = weakSelf, text, fraction]
    {
        if (auto* self = weak.get())
            self->showProgress ({ text, fraction });
    });
}

void InstallManager::showProgress (const Progress& progress)
{
    VSK_ASSERT_MESSAGE_THREAD;
    std::function<void (Progress)> callback;
    {
        const juce::ScopedLock sl (lock);
        callback = onProgress;
    }
    if (callback)
        callback (progress);
}

InstallManager::Outcome InstallManager::doInstallOrUpdate (const Catalog::Entry& product,
                                                           const juce::StringArray& accountProductIds, bool isUpdate,
                                                           WorkerGuard::Use& use)
{
    Outcome outcome;
    const auto name = product.displayName();
    const auto& manifest = product.manifest;
    const auto logLine = [this] (Log::Level level, const juce::String& line) { log.write (level, "install", line); };

    logLine (Log::Level::Info, (isUpdate ? "update " : "install ") + name);
    report ("Preparing...", -1);

    if (! manifest.valid)
    {
        outcome.message = productInfoMissing;
        return outcome;
    }

    if (cancelRequested)
    {
        outcome.message = "Cancelled.";
        return outcome;
    }

    report ("Requesting download...", -1);
    const auto response = api.downloadRequest (product.license.productId, product.license.licenseId,
                                               MachineInfo::machineId(), MachineInfo::platformName(),
                                               MachineInfo::architecture(), {},
                                               { &cancelRequested, &shuttingDown });
    // A cancel while the grant was being asked for ends the request at once (a token renewal
    // it set off still brings its answer home); whatever came back is then not worth reporting.
    if (cancelRequested)
    {
        outcome.message = "Cancelled.";
        return outcome;
    }
    if (! response.succeeded())
    {
        const auto error = response.error();
        outcome.message = ErrorMapping::customerMessage (error);
        logLine (Log::Level::Warn, "download grant refused: " + error.code);
        return outcome;
    }

    const auto grant = DownloadGrant::fromJson (response.json);
    if (grant.url.isEmpty())
    {
        outcome.message = ErrorMapping::downloadFailed;
        return outcome;
    }

    const auto destination = DownloadManager::fileInFolder (Settings::downloadsDirectory(), grant.filename,
                                                            manifest.shortName + "_installer");

    // The session's token goes only to the API's own origin; packages kept elsewhere come with
    // a signed address of their own.
    const auto url = api.resolveUrl (grant.url);
    juce::String headers = "X-Vesk-Client: " + api.clientHeader() + "\r\n";
    if (const auto token = api.getTokens().accessToken; token.isNotEmpty() && UrlOrigin::same (url, api.getBaseUrl()))
        headers << "Authorization: Bearer " << token << "\r\n";

    report ("Downloading 0%", 0);
    const auto downloaded = downloader.download (
        url, headers, destination, grant.size,
        [this] (double fraction, juce::int64, juce::int64)
        { report ("Downloading " + juce::String ((int) (fraction * 100.0)) + "%", fraction); },
        cancelRequested);
    if (! downloaded.ok)
    {
        outcome.message = downloaded.error;
        return outcome;
    }

    report ("Verifying package...", -1);
    juce::String detail;
    if (! DownloadManager::verifyChecksum (downloaded.file, grant.sha256, grant.size, detail))
    {
        outcome.message = verificationFailed;
        logLine (Log::Level::Error, "checksum: " + detail);
        return outcome;
    }
    if (! DownloadManager::verifySignature (downloaded.file, grant.signature, detail))
    {
        outcome.message = verificationFailed;
        logLine (Log::Level::Error, "signature: " + detail);
        return outcome;
    }
    logLine (Log::Level::Info, "package verified: " + detail);

    if (const auto daws = runningDaws(); ! daws.isEmpty())
    {
        const auto list = daws.joinIntoString (", ");
        outcome.message = "Please close " + list
                          + " before installing, then click Install again (the installer cannot replace plug-in files while they are in use).";
        logLine (Log::Level::Warn, "blocked: running DAW " + list);
        return outcome;
    }

    report ("Installing...", -1);
    juce::StringArray dropped;
    const auto arguments = platform().installerArguments (manifest, &dropped);
    if (! dropped.isEmpty())
        logLine (Log::Level::Warn, "installer arguments dropped: " + dropped.joinIntoString (" "));
    ProcessResult run;
    if (! use.whileReleased ([&] { run = platform().runElevatedAndWait (downloaded.file, arguments); }))
        return outcome; // left behind at shutdown: nothing of ours may be touched any more

    if (! run.started)
    {
        outcome.message = run.error.isNotEmpty() ? run.error : juce::String ("Installation failed.");
        logLine (Log::Level::Warn, "installer not started: " + run.error);
        return outcome;
    }

    if (run.exitCode != 0)
    {
        if (run.exitCode == 2)
            outcome.message = "The installation was cancelled.";
        else if (run.exitCode == 5)
            outcome.message = "The installer could not replace plug-in files that are in use. Close your DAW (for example Pro Tools) and click Install again.";
        else
            outcome.message = "Installation failed. (installer code " + juce::String (run.exitCode) + ")";
        logLine (Log::Level::Error, "installer exit " + juce::String (run.exitCode) + run.printedForLog());
        return outcome;
    }

    downloaded.file.deleteFile();
    report ("Finishing...", -1);
    const auto state = platform().detectInstalled (manifest, accountProductIds);

    if (! state.installed)
    {
        outcome.message = "The installer finished but the product could not be detected. Product files appear to be damaged.";
        logLine (Log::Level::Error, "not detected after install");
        return outcome;
    }

    outcome.ok = true;
    outcome.installed = state;
    outcome.message = isUpdate ? "Update complete. " + name + " is now version " + state.version + "."
                               : "Installation complete. " + name + " is installed" + installedVersionSuffix (state);
    logLine (Log::Level::Info, "done: " + name + " " + state.version);
    return outcome;
}

InstallManager::Outcome InstallManager::doUninstall (const Catalog::Entry& product,
                                                     const juce::StringArray& accountProductIds, WorkerGuard::Use& use)
{
    Outcome outcome;
    const auto name = product.displayName();
    const auto& manifest = product.manifest;

    log.write (Log::Level::Info, "uninstall", name);
    report ("Preparing...", -1);

    if (! manifest.valid)
    {
        outcome.message = productInfoMissing;
        return outcome;
    }

    const auto state = platform().detectInstalled (manifest, accountProductIds);
    if (! state.installed)
    {
        outcome.ok = true;
        outcome.message = name + " is not installed.";
        return outcome;
    }

    report ("Removing " + name + "...", -1);
    juce::String error, detail;
    juce::StringArray skipped, keptReceipts;
    bool removed = false;
    const auto remove = [&]
    { removed = platform().uninstall (manifest, accountProductIds, state, error, &skipped, &keptReceipts, &detail); };
    if (! use.whileReleased (remove))
        return outcome; // left behind at shutdown

    for (const auto& entry : skipped)
        log.write (Log::Level::Warn, "uninstall", "not removed: " + entry);
    for (const auto& id : keptReceipts)
        log.write (Log::Level::Warn, "uninstall", "receipt skipped: " + id);

    if (! removed)
    {
        // The list of what stayed can be long and is for support, so the box points to the log.
        outcome.message = ! skipped.isEmpty() ? juce::String (filesLeftInPlace)
                        : error.isNotEmpty()  ? error
                                              : juce::String ("Uninstall failed.");
        log.write (Log::Level::Error, "uninstall", error);
        // What the privileged command printed is the only trace of why it failed; the log masks
        // it like every other line.
        if (detail.isNotEmpty())
            log.write (Log::Level::Error, "uninstall", detail);
        return outcome;
    }

    report ("Verifying removal...", -1);
    if (! Detection::verifyRemoved (manifest, accountProductIds))
    {
        outcome.message = "The uninstaller finished but some product files are still present. Please close your DAW and try again.";
        log.write (Log::Level::Warn, "uninstall", "product still detected after uninstall");
        return outcome;
    }

    outcome.ok = true;
    outcome.message = name + " has been uninstalled.";
    log.write (Log::Level::Info, "uninstall", "done: " + name);
    return outcome;
}

} // namespace vsk
