#pragma once

#include "Platform.h"

namespace vsk
{

// Runs one program as a child process and waits for it, collecting what it writes.
//
// - The command's first entry is the program's path (no search through PATH); the rest are its
//   arguments, passed as they are, with no shell in between.
// - Standard output and standard error share one pipe, so `output` holds them in the order the
//   child wrote them. Standard input is /dev/null; no other descriptor of ours reaches the child.
// - A program that cannot be executed (missing, not executable, not a program) gives `started`
//   false and the error "Could not start: " + its path.
// - With a time-out above 0 the whole run is bounded: a child still running then is killed with
//   its whole process group, and the result keeps exit code -1 and the output read so far. A
//   child ended by a signal reports 128 + the signal's number. Neither ever reports 0, and
//   `error` stays empty for every run that started.
// - Once the child has ended, output that a left-over grandchild still holds open is not waited
//   for. The child is always reaped before returning.
//
// Callable from any thread; every call has its own child and pipe.
class ProcessRunner
{
public:
    static ProcessResult run (const juce::StringArray& command, int timeoutMs);
};

} // namespace vsk
