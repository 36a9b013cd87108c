#include "LicenseManagerApplication.h"

#include "AppInfo.h"
#include "DisplayLossHandler.h"
#include "MainComponent.h"
#include "WorkerGuard.h"

#if defined (__GLIBC__)
 #include <malloc.h>
#endif

namespace vsk
{

LicenseManagerApplication::LicenseManagerApplication()
{
   #if defined (__GLIBC__)
    // One malloc arena for every thread, set before the application starts any. glibc
    // otherwise gives each thread that allocates an arena of its own: the catalogue's fetch
    // threads left theirs full of small holes between the few things a refresh keeps, 3-5 MB
    // each, which stayed resident and which no other thread could reuse, while the rows built
    // from the result touched fresh pages in the main arena. With one arena the rows fill those
    // holes. Measured over a sign-in with 200 products: 2.6 MB less growth, and the rows' page
    // faults gone from the window's busiest callback. malloc_trim at the end of the refresh
    // freed almost nothing (the holes are smaller than a page). A fixed mmap threshold took
    // another 0.7 MB off, but only by handing each decoded picture back to the system, so the
    // rows faulted in fresh pages again. Freeing temporaries where they are made has nothing
    // left to give: the fetch threads already do, all but the manifests kept for the cache file,
    // and a block freed on another thread goes back to its own arena all the same. macOS has no
    // such arenas.
    mallopt (M_ARENA_MAX, 1);
   #endif
}

LicenseManagerApplication::~LicenseManagerApplication()
{
    closeWindowAndServices();
}

const juce::String LicenseManagerApplication::getApplicationName()
{
    return AppInfo::productName;
}

const juce::String LicenseManagerApplication::getApplicationVersion()
{
    return AppInfo::version;
}

bool LicenseManagerApplication::moreThanOneInstanceAllowed()
{
   #if JUCE_MAC
    return false;
   #else
    // Elsewhere JUCE's guard is a lock file shared by every user of the machine, and it never
    // tells the running copy about a later launch; SingleInstance does both for one user.
    return true;
   #endif
}

void LicenseManagerApplication::initialise (const juce::String&)
{
    // Before anything else exists: a launch that only brings the running copy forward writes
    // no log and no settings.
    const auto role = instance.acquire ([this] { anotherInstanceStarted ({}); });
    if (role == SingleInstance::Role::SignalledOther || role == SingleInstance::Role::OtherNotAnswering)
    {
        quit();
        return;
    }
    quitOnSignal = std::make_unique<QuitOnSignal> ([this] { systemRequestedQuit(); });

    auto context = std::make_unique<AppContext>();
    context->log.write (Log::Level::Info, "app",
                        "API base " + context->api.getBaseUrl()
                            + (context->settings.isApiBaseOverridden() ? " (overridden)" : ""));
    appContext = std::move (context);

    mainWindow = MainWindow::open (getApplicationName(), new MainComponent (*appContext),
                                   { MainComponent::defaultWidth, MainComponent::defaultHeight, minimumWidth,
                                     minimumHeight, maximumWidth, maximumHeight });
    // JUCE's display is open now.
    queuedEvents = std::make_unique<QueuedEventsPump>();
    DisplayLossHandler::install (appContext->log);
}

void LicenseManagerApplication::shutdown()
{
    instance.stopListening();
    // From here a second signal has its usual effect, should the services take long to stop.
    quitOnSignal.reset();
    closeWindowAndServices();
    // The log is closed now. A worker cut loose above may still wait at an administrator prompt
    // and read the platform's objects once it is answered: they must not be destroyed under it.
    WorkerGuard::endProcessIfAnyLeftBehind (getApplicationReturnValue());
}

void LicenseManagerApplication::closeWindowAndServices()
{
    mainWindow.reset();
    queuedEvents.reset();
    DisplayLossHandler::forgetLog();
    appContext.reset();
}

void LicenseManagerApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;

    // An iconified X window ignores a raise, so it is restored first.
    mainWindow->setMinimised (false);
    mainWindow->toFront (true);
}

void LicenseManagerApplication::systemRequestedQuit()
{
    instance.stopListening(); // no window to raise any more
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

} // namespace vsk
