#include "SelfUpdate.h"

#include "AppInfo.h"
#include "ErrorMapping.h"
#include "MessageThread.h"
#include "Platform.h"
#include "Settings.h"

namespace vsk
{

namespace
{
    const char* const builtInPackageName = "VeskLicenseManager_update.pkg";
    const char* const verificationFailed = "Installer verification failed.";
    const char* const cancelledText = "Cancelled.";

    // Runs on the message thread, only while the service still exists.
    void postToService (const juce::WeakReference<SelfUpdate>& weak, std::function<void (SelfUpdate&)> call)
    {
        juce::MessageManager::callAsync ([weak, call = std::move (call)]
        {
            if (auto* service = weak.get())
                call (*service);
        });
    }
} // namespace

SelfUpdate::SelfUpdate (ApiClient& apiToUse, Log& logToUse)
    : api (apiToUse),
      log (logToUse),
      downloader (logToUse),
      guard (std::make_shared<WorkerGuard>()),
      pool (std::make_unique<juce::ThreadPool> (1))
{
}

SelfUpdate::~SelfUpdate()
{
    // A request or download in flight ends at once.
    shuttingDown = true;
    installCancelled = true;

    if (! pool->removeAllJobs (true, shutdownWaitMs))
    {
        // The running job is still busy, typically inside the installer run at the
        // administrator prompt, which only the user can end. Once it is between two uses of
        // this object it is cut loose: from then on it touches nothing of ours and ends as soon
        // as the run returns.
        guard->leaveBehind();

        // A juce::ThreadPool destroyed while a job runs kills its thread after a few seconds,
        // here in the middle of an installer run with administrator rights. So when the job is
        // still running, the pool (one idle-waiting thread and the job's own copies) is left to
        // it on purpose and never destroyed; it costs one thread until the process ends.
        if (! pool->removeAllJobs (true, 200))
            juce::ignoreUnused (pool.release());
    }

    masterReference.clear();
}

SelfUpdate::State SelfUpdate::getState() const
{
    const juce::ScopedLock sl (stateLock);
    return state;
}

void SelfUpdate::enqueue (Job job)
{
    pool->addJob ([sharedGuard = guard, job = std::move (job)]
    {
        WorkerGuard::Use use (*sharedGuard);
        if (use.ownerAlive())
            job (use);
    });
}

void SelfUpdate::check (CheckCallback done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    // Made here, on the message thread: a weak reference must not be first created on a worker.
    juce::WeakReference<SelfUpdate> weak (this);
    enqueue ([this, weak, done = std::move (done)] (WorkerGuard::Use&) { runCheck (weak, done); });
}

void SelfUpdate::downloadAndInstall (ProgressCallback progress, DoneCallback done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    installCancelled = false; // a cancel belongs to the install it was meant for
    juce::WeakReference<SelfUpdate> weak (this);
    enqueue ([this, weak, progress = std::move (progress), done = std::move (done)] (WorkerGuard::Use& use)
             { runInstall (use, weak, progress, done); });
}

void SelfUpdate::runCheck (const juce::WeakReference<SelfUpdate>& weak, const CheckCallback& done)
{
    State result;
    result.checked = true;

    const auto response = api.licenseManagerLatest (MachineInfo::platformName(), MachineInfo::architecture(),
                                                    &shuttingDown);
    if (response.succeeded())
    {
        result.release = LmRelease::fromJson (response.json);
        result.updateAvailable = result.release.version.isNotEmpty()
                                 && compareVersions (result.release.version, AppInfo::version) > 0;
        log.write (Log::Level::Info, "selfupdate",
                   "latest " + result.release.version
                       + (result.updateAvailable ? " (update available)" : " (up to date)"));
    }
    else
    {
        result.error = ErrorMapping::customerMessage (response.error());
        log.write (Log::Level::Warn, "selfupdate", "check failed");
    }

    postToService (weak, [result, done] (SelfUpdate& self)
    {
        {
            const juce::ScopedLock sl (self.stateLock);
            self.state = result;
        }
        self.sendChangeMessage();
        if (done)
            done (result);
    });
}

void SelfUpdate::runInstall (WorkerGuard::Use& use, const juce::WeakReference<SelfUpdate>& weak,
                             const ProgressCallback& progress, const DoneCallback& done)
{
    const auto report = [&weak, &progress] (const juce::String& text, double fraction)
    {
        if (progress)
            postToService (weak, [progress, text, fraction] (SelfUpdate&) { progress (text, fraction); });
    };
    const auto finish = [&weak, &done] (bool ok, const juce::String& message)
    {
        if (done)
            postToService (weak, [done, ok, message] (SelfUpdate&) { done (ok, message); });
    };

    const auto lastCheck = getState();

    report ("Requesting download...", -1.0);
    const auto response = api.licenseManagerDownload (MachineInfo::platformName(), MachineInfo::architecture(),
                                                      &installCancelled);
    if (installCancelled)
    {
        finish (false, cancelledText);
        return;
    }
    if (! response.succeeded())
    {
        finish (false, ErrorMapping::customerMessage (response.error()));
        return;
    }

    auto grant = DownloadGrant::fromJson (response.json);
    if (grant.sha256.isEmpty())
        grant.sha256 = lastCheck.release.sha256;
    if (grant.size == 0)
        grant.size = lastCheck.release.size;
    if (grant.signature.type.isEmpty())
        grant.signature = lastCheck.release.signature;

    const auto headers = "X-Vesk-Client: " + api.clientHeader() + "\r\n";
    const auto destination = DownloadManager::fileInFolder (Settings::downloadsDirectory(), grant.filename, builtInPackageName);
    const auto downloaded = downloader.download (
        api.resolveUrl (grant.url), headers, destination, grant.size,
        [&report] (double fraction, juce::int64, juce::int64)
        { report ("Downloading " + juce::String (static_cast<int> (fraction * 100.0)) + "%", fraction); },
        installCancelled);
    if (! downloaded.ok)
    {
        finish (false, downloaded.error);
        return;
    }

    report ("Verifying package...", -1.0);
    juce::String detail;
    if (! DownloadManager::verifyChecksum (downloaded.file, grant.sha256, grant.size, detail))
    {
        log.write (Log::Level::Error, "selfupdate", "checksum: " + detail);
        finish (false, verificationFailed);
        return;
    }
    if (! DownloadManager::verifySignature (downloaded.file, grant.signature, detail))
    {
        log.write (Log::Level::Error, "selfupdate", "signature: " + detail);
        finish (false, verificationFailed);
        return;
    }

    // The last moment a cancel can count: the installer cannot be taken back once started.
    if (installCancelled)
    {
        finish (false, cancelledText);
        return;
    }

    log.write (Log::Level::Info, "selfupdate", "package verified, launching installer");
    report ("Installing update...", -1.0);

    // The installer run waits for the administrator prompt, for as long as the user takes. It
    // runs outside the guard, so shutdown can leave this job behind; it then returns without
    // touching anything.
    ProcessResult run;
    const auto package = downloaded.file;
    if (! use.whileReleased ([&run, &package] { run = platform().runElevatedAndWait (package, {}); }))
        return;

    if (! run.started || run.exitCode != 0)
    {
        log.write (Log::Level::Error, "selfupdate",
                   (run.started ? "installer exit " + juce::String (run.exitCode) : "installer not started: " + run.error)
                       + run.printedForLog());
    }

    if (! run.started)
        finish (false, run.error);
    else if (run.exitCode == 0)
        finish (true, "The update has been installed. Please restart " + juce::String (AppInfo::productName) + ".");
    else
        finish (false, run.error.isNotEmpty()
                           ? run.error
                           : "Installation failed. (installer code " + juce::String (run.exitCode) + ")");
}

} // namespace vsk
