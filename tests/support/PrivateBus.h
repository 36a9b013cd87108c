#pragma once

#include "support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <optional>

namespace vsk::test
{

// A D-Bus session bus of the test's own: a dbus-daemon without service activation, in a
// temporary folder, stopped with everything started on it. It gives the Secret Service
// set-ups the shared test keyring cannot: none at all, one that never answers, a locked one,
// one without a default collection.
// Code under test reaches it only from a child process (see runSecureStoreProbe), because
// libsecret keeps the first bus connection a process makes.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();

    bool isRunning() const;
    const juce::String& failure() const { return problem; }

    // The value for DBUS_SESSION_BUS_ADDRESS.
    juce::String address() const;

    // Claims org.freedesktop.secrets and swallows every call made to it: a hung keyring.
    bool startSilentSecretService (juce::String& error);

    // Claims org.freedesktop.secrets and plays a Secret Service whose one session item is
    // erased by somebody else while the caller looks at it: the search lists it, and reading it
    // then fails with "No such secret item". When deletedByOthersFirst, the caller's own delete
    // already meets that answer; otherwise the delete succeeds.
    bool startVanishingItemService (bool deletedByOthersFirst, juce::String& error);

    // Starts gnome-keyring (secrets only) with its own home folder and an unlocked default
    // collection.
    bool startKeyring (juce::String& error);

    // Starts gnome-keyring without any collection, as on a machine where no login keyring was
    // ever created.
    bool startKeyringWithoutCollection (juce::String& error);

    // Locks the default collection, as a desktop does after a time-out or on screen lock.
    bool lockDefaultCollection (juce::String& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE (PrivateBus)
};

// What vsk_secure_store_probe reported for one SecureStore operation.
struct ProbeResult
{
    bool ran = false;           // the probe started, finished in time and reported
    bool result = false;        // what store or erase returned
    int elapsedMs = -1;         // the operation's duration, measured inside the probe
    juce::String error;         // store's error text (untouched, so empty, on success)
    juce::String output;        // everything the probe printed, for failure messages
};

// Runs "store TOKEN" or "erase" in a fresh process whose environment is ours with the given
// changes (std::nullopt removes a variable). A probe that takes longer than timeoutMs is
// killed and reported as not ran.
ProbeResult runSecureStoreProbe (const juce::StringArray& arguments,
                                 const std::map<juce::String, std::optional<juce::String>>& environment,
                                 int timeoutMs = 60000);

} // namespace vsk::test
