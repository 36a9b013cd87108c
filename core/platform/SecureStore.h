#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// The refresh token of a customer who chose to be remembered belongs in the desktop's own
// credential store, never in our files. There is deliberately no way to read it back here:
// nothing restores a session from it yet. The item is the one with service
// "VeskAudio/LicenseManager" and account "refresh" (label "VESK License Manager session"),
// whoever wrote it. No state of its own; any thread may call.
//
// On Linux the store is the freedesktop Secret Service (GNOME Keyring and compatible) through
// libsecret: the item is a password item with the string attributes "service" and "account"
// in the default collection. Callers and logs speak the Keychain's status numbers, so every
// outcome is reported in that numbering:
//
//   status   Keychain name                 outcome on the Secret Service
//   0        errSecSuccess                 the call succeeded
//   -25300   errSecItemNotFound            erase: there was no item to delete
//   -25291   errSecNotAvailable            no Secret Service: no session bus, the bus cannot be
//                                          reached, or nothing provides org.freedesktop.secrets
//   -25307   errSecNoDefaultKeychain       the Secret Service has no default collection
//   -25308   errSecInteractionNotAllowed   the collection is locked (unlocking needs the user)
//   -36      errSecIO                      no answer within deadlineMs (or a D-Bus time-out)
//   -2070    errSecInternalComponent       any other refusal of the Secret Service
//
// Every operation, with all the Secret Service calls it makes, ends within deadlineMs: a
// hung keyring daemon or an unlock prompt nobody answers must not freeze the message thread,
// which erases at sign-in.
class SecureStore
{
public:
    enum Status : int
    {
        success = 0,
        itemNotFound = -25300,
        notAvailable = -25291,
        noDefaultCollection = -25307,
        locked = -25308,
        timedOut = -36,
        failed = -2070
    };

    static constexpr int deadlineMs = 2500;

    // Deleting first means no stale copy can outlive a refused write: either the new token is
    // stored, or no token is. The error text names the status in the Keychain's numbering,
    // "macOS Keychain refused the write (OSStatus <status>)."; it is untouched on success.
    [[nodiscard]] static bool store (const juce::String& token, juce::String& error);

    // True means no token is left behind: deleted now, already absent, or removed by someone else
    // meanwhile. False only when one may still be there (a locked collection) or the store
    // could not be reached.
    static bool erase();

private:
    SecureStore() = delete;
};

} // namespace vsk
