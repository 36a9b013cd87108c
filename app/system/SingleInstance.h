#pragma once

#include "FileDescriptor.h"
#include "MessageThreadCallback.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <thread>

namespace vsk
{

// Keeps the application to one running copy per user on Linux, and lets a later launch bring
// that copy forward. JUCE 7's own mechanism cannot do either there: its lock file is shared by
// all users of the machine, a user who cannot open another user's lock file is let through as
// if nobody held it, and its "another instance started" notice is never delivered.
//
// Everything lives in a folder only this user may write to: a lock file, held with flock for
// the life of the process so that even a crash frees it, and a Unix socket that the copy
// holding the lock listens on. It talks only to processes of its own user, and answers a
// later launch only after the callback has run on the message thread: an answer means the
// window really was asked to come forward.
//
// Elsewhere acquire() does nothing and returns Role::Unavailable; on a Mac the application
// keeps JUCE's own behaviour.
class SingleInstance
{
public:
    enum class Role
    {
        First,             // this process holds the lock; the callback runs for each later launch
        SignalledOther,    // the running copy heard us: quit without a window
        OtherNotAnswering, // a running copy holds the lock but never answered: quit as well
        Unavailable        // no private folder or lock to be had: run, without the guarantee
    };

    struct Timing
    {
        int retryForMs;       // how long a later launch keeps trying while the lock is held
        int clientDeadlineMs; // how long the listening copy waits for a caller's request
    };

    // A copy that is closing holds the lock while its services wait for their workers, one
    // after the other (about 30 s at worst), with its socket already gone. A launch meanwhile
    // outwaits that and then starts as the first copy, rather than ending without a window.
    static constexpr Timing defaultTiming { 40000, 1000 };

    // Callers are served side by side, each within its own deadline, so a few that connect and
    // say nothing cannot keep a launch waiting. This many at once; one more pushes out the
    // caller that came first.
    static constexpr int maxCallers = 64;

    // The names inside the folder, and the one request a later launch sends over the socket.
    static constexpr const char* lockFileName = "lock";
    static constexpr const char* socketFileName = "socket";
    static constexpr const char* showRequest = "vsk:show-window\n";

    // $XDG_RUNTIME_DIR/vesk-license-manager, or /tmp/vesk-license-manager-<uid> without it.
    static juce::File defaultFolder();

    SingleInstance();
    SingleInstance (const juce::File& folder, Timing timing);

    // Stops listening and lets go of the lock (no child process inherits it).
    ~SingleInstance();

    // Call once, before anything else of the application exists; the callback runs on the
    // message thread. It blocks for at most about retryForMs plus a few seconds. Whatever goes
    // wrong is written as one line to standard error (no log exists yet), and kept in problem().
    Role acquire (std::function<void()> onAnotherInstance);

    // For the start of shutdown: no callback runs and no later launch is answered from now on,
    // but the lock stays held, so a launch meanwhile waits for this process to end.
    void stopListening();

    // The line written to standard error by acquire(), empty when there was none.
    const juce::String& problem() const { return problemText; }

private:
    Role report (Role role, const juce::String& text);
    void startListening();
    void listen();

    juce::File folder;
    Timing timing;
    juce::String problemText;

    FileDescriptor folderFd, lockFd, listenFd, stopEvent;
    std::unique_ptr<MessageThreadCallback> callback;
    std::thread listener;

    JUCE_DECLARE_NON_COPYABLE (SingleInstance)
    JUCE_DECLARE_NON_MOVEABLE (SingleInstance)
};

} // namespace vsk
