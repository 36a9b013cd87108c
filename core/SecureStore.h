#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// Keeps the refresh token of a remembered session in the desktop's credential store, as one
// item identified by service "VeskAudio/LicenseManager" and account "refresh", labelled
// "VESK License Manager session". Nothing ever reads the token back: a run never restores a
// session from it. Holds no state; both operations may run on any thread.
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

    // Replaces the item with one holding the token (delete, then add). On failure returns
    // false and sets error to "macOS Keychain refused the write (OSStatus <status>)."; error
    // is left alone on success. When the add fails after the delete, no item remains.
    static bool store (const juce::String& token, juce::String& error);

    // Deletes the item. True when it was deleted or did not exist; false when an item may
    // remain (for example in a locked collection) or the store could not be asked.
    static bool erase();

private:
    SecureStore() = delete;
};

} // namespace vsk
