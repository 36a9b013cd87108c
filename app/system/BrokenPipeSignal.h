#pragma once

namespace vsk
{

// A reader that went away (the X server, the session bus, a server in mid-answer, a child's end
// of a pipe) must reach the writer as a failed write, EPIPE, which its caller handles: Xlib then
// calls its I/O error handler, and DisplayLossHandler says in the log how the run ended. At its
// default, SIGPIPE ends the process on the spot, without a line. libcurl, told CURLOPT_NOSIGNAL,
// leaves the signal to us as well.
//
// A disposition belongs to the whole process, and only one set before the first thread exists
// is sure to come before every write: the program sets it while it loads, before main (Main.cpp).
// An ignored signal survives exec, so whatever starts a child gives it the default back
// (ProcessRunner, DesktopOpener).
class BrokenPipeSignal
{
public:
    // Ignores SIGPIPE from now on, in every thread. False when the system refused.
    static bool ignore();
};

} // namespace vsk
