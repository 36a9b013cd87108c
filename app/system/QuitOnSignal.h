#pragma once

#include "FileDescriptor.h"
#include "MessageThreadCallback.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace vsk
{

// Turns SIGINT and SIGTERM into a call on the message thread, so that Ctrl-C or a polite kill
// ends the application the same orderly way as its close button. The signal handler only
// writes the signal's number into a pipe; a thread of this class reads it and posts the
// callback, once per signal delivered.
//
// A signal that was ignored when this object was made (a launch in the background with
// SIGINT ignored, say) stays ignored. The destructor puts back the handlers found at
// construction, and no callback runs once it has returned. One object at a time per process.
class QuitOnSignal
{
public:
    explicit QuitOnSignal (std::function<void()> onSignal);
    ~QuitOnSignal();

    // False when the pipe, the thread or the handlers could not be set up, or another
    // QuitOnSignal is active: the signals then keep what they had.
    bool isActive() const { return active; }

private:
    static constexpr int signalCount = 2;
    static const int watchedSignals[signalCount];

    void watch();

    MessageThreadCallback callback;
    FileDescriptor readEnd, writeEnd;
    struct sigaction previous[signalCount] {};
    bool replaced[signalCount] {};
    bool active = false;
    std::atomic<bool> stopping { false };
    std::thread watcher;

    JUCE_DECLARE_NON_COPYABLE (QuitOnSignal)
    JUCE_DECLARE_NON_MOVEABLE (QuitOnSignal)
};

} // namespace vsk
