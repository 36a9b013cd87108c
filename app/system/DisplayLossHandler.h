#pragma once

#include "Log.h"

namespace vsk
{

// When the connection to the X server breaks (the server died, the session ended), Xlib ends
// the process with exit(). That runs the static destructors while the services' workers are
// still busy, and a worker that goes on (parsing an answer, say) then writes into memory that
// is already freed. With this handler the process instead ends at once with _exit, after one
// last line in the log, so the log says how the run ended and no destructor races a worker.
//
// Message thread only. One log at a time; the log must outlive the installation.
class DisplayLossHandler
{
public:
    // Call once JUCE has opened its display (after the first window exists): JUCE installs a
    // handler of its own when it opens it, and this one must come after. Returns false, and
    // changes nothing, when no display is open.
    static bool install (Log& log);

    // Call before the log goes. The handler itself stays to the end: workers that a shutdown
    // left behind may still run when JUCE closes the display.
    static void forgetLog();

    static constexpr int exitCode = 1; // the status Xlib's own exit gives
    static constexpr const char* logLine = "lost the connection to the display; ending now";
};

} // namespace vsk
