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
// An ignored signal survives exec, so every child must get the default back. ProcessRunner and
// DesktopOpener start theirs with posix_spawn and say so in its attributes. JUCE starts a few of
// its own with fork and exec (the save dialog's zenity or kdialog, and the "which" that looks for
// them), out of our reach but not past a fork handler, which gives every forked child the
// default before it execs anything.
class BrokenPipeSignal
{
public:
    // Ignores SIGPIPE from now on, in every thread, while forked children start with it at its
    // default. False when the system refused either.
    static bool ignore();
};

} // namespace vsk
