#pragma once

#include <juce_events/juce_events.h>

#include <csignal>
#include <functional>
#include <optional>
#include <ostream>

namespace juce
{
// Readable gtest failure messages for JUCE's text types.
inline void PrintTo (const String& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo (const StringArray& list, std::ostream* os)
{
    *os << '[';
    for (int i = 0; i < list.size(); ++i)
        *os << (i > 0 ? ", " : "") << '"' << list[i].toStdString() << '"';
    *os << ']';
}
} // namespace juce

namespace vsk::test
{

// DISPLAY of the binaries that need no windows: a socket that never exists, so no X server is
// ever reached. Left unset, JUCE would try ":0", on a desktop or a shared machine a real server
// that the run would then live and die with.
inline constexpr const char* unreachableDisplay = "/nonexistent/vsk-no-display:0";

// The bound for a step that a hostile server must not stretch, from what it takes on an idle
// machine. Without the cut-off it was meant to show, such a step runs into a 20 s time-out or
// never ends; with it, a machine loaded twice over, and the sanitized tree on top, still take
// two to four times the idle time. The bound stays far below the time-out either way.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double loadSlack = 4.0;
#else
inline constexpr double loadSlack = 2.0;
#endif
inline constexpr double boundUnderLoad (double idleMs) { return idleMs * loadSlack; }

// A fresh folder under the system's temporary folder, deleted with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();

    const juce::File& path() const { return dir; }
    juce::File operator/ (const juce::String& name) const { return dir.getChildFile (name); }

private:
    juce::File dir;
    JUCE_DECLARE_NON_COPYABLE (TempDir)
};

// Sets (or with std::nullopt unsets) an environment variable and restores it afterwards.
class ScopedEnv
{
public:
    ScopedEnv (const char* name, std::optional<juce::String> value);
    ~ScopedEnv();

private:
    juce::String name;
    std::optional<juce::String> previous;
    JUCE_DECLARE_NON_COPYABLE (ScopedEnv)
};

// Ignores a signal in this whole process while it exists, as the application ignores SIGPIPE;
// the disposition found is put back afterwards.
class ScopedIgnoredSignal
{
public:
    explicit ScopedIgnoredSignal (int signalNumber);
    ~ScopedIgnoredSignal();

private:
    int number;
    struct sigaction previous {};
    JUCE_DECLARE_NON_COPYABLE (ScopedIgnoredSignal)
};

// Whether the SigIgn mask that /proc/PID/status shows (hexadecimal; bit N - 1 stands for
// signal N) holds the signal.
bool maskHolds (const juce::String& sigIgnMask, int signalNumber);

// A shell command that prints the SigIgn mask of the shell that runs it.
inline constexpr const char* printOwnIgnoredSignals = "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status";

// Points HOME at a temporary folder, so everything under the application-data folder
// (settings, logs, cache, downloads) lives there for the test's duration.
class TempHome
{
public:
    TempHome();

    const juce::File& path() const { return home.path(); }

private:
    TempDir home;
    ScopedEnv homeEnv;
    ScopedEnv xdgConfigEnv;
};

// Runs the message loop until the condition holds or the time is up; returns the condition.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000);

// Runs the message loop for the given time (to let posted messages, or their absence, show).
void pumpFor (int milliseconds);

juce::StringArray readLines (const juce::File& file);

// A symbolic link at link pointing to target; false when it could not be made.
bool makeLink (const juce::File& link, const juce::File& target);

} // namespace vsk::test
