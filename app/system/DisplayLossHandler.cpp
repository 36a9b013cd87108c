// The X headers come only through JUCE's own wrapper here: its loader holds the functions of
// the libX11 that JUCE opened at run time, and the handler belongs in that library.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "DisplayLossHandler.h"

#include <atomic>

#if JUCE_LINUX
 #include <unistd.h>
#endif

namespace vsk
{

#if JUCE_LINUX

namespace
{
    std::atomic<Log*> currentLog { nullptr };

    // Xlib calls it on whichever thread found the connection gone, with no way back: it exits
    // as soon as this returns.
    int onDisplayLost (::Display*)
    {
        if (auto* log = currentLog.load())
            log->write (Log::Level::Error, "app", DisplayLossHandler::logLine); // on disk once written
        ::_exit (DisplayLossHandler::exitCode);
    }
} // namespace

bool DisplayLossHandler::install (Log& log)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return false;

    currentLog = &log;
    juce::X11Symbols::getInstance()->xSetIOErrorHandler (onDisplayLost);
    return true;
}

void DisplayLossHandler::forgetLog()
{
    currentLog = nullptr;
}

#else

bool DisplayLossHandler::install (Log&)
{
    return false;
}

void DisplayLossHandler::forgetLog() {}

#endif

} // namespace vsk
