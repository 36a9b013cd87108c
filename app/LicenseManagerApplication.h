#pragma once

#include "AppContext.h"
#include "MainWindow.h"
#include "QueuedEventsPump.h"
#include "QuitOnSignal.h"
#include "SingleInstance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace vsk
{

// The top of the program: at start-up it makes sure it is the only running copy of this user
// (a later launch only brings the window forward and ends), builds every service and opens the
// main window; at shutdown it deletes the window first, so no view outlives a service it
// listens to, and the services second, each waiting for its worker. The close button, the
// system's quit request and SIGINT / SIGTERM all end it that one way.
class LicenseManagerApplication : public juce::JUCEApplication
{
public:
    LicenseManagerApplication();
    ~LicenseManagerApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    static constexpr int minimumWidth = 900;
    static constexpr int minimumHeight = 600;
    static constexpr int maximumWidth = 4000;
    static constexpr int maximumHeight = 3000;

private:
    // The window first, so no view outlives a service it listens to; then the services.
    void closeWindowAndServices();

    // Declared first, so the lock is given up only after every service has stopped: a launch
    // during a slow shutdown waits for it instead of starting beside it.
    SingleInstance instance;
    std::unique_ptr<QuitOnSignal> quitOnSignal;
    std::unique_ptr<AppContext> appContext;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<QueuedEventsPump> queuedEvents;

    JUCE_DECLARE_NON_COPYABLE (LicenseManagerApplication)
};

} // namespace vsk
