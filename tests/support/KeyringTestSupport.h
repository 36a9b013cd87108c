#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

// Tests that touch the session item in the Secret Service (SecureStore itself, and everything
// that stores or erases through it) use the private keyring that scripts/with-secret-service
// starts for a test run, never the user's own:
//
//   class MyTest : public vsk::test::KeyringTest
//   {
//       void SetUp() override
//       {
//           KeyringTest::SetUp();
//           if (IsSkipped() || HasFatalFailure())
//               return;
//           ... // own set-up
//       }
//   };
//
// KeyringTest skips when the process does not run under the wrapper (so a developer's desktop
// keyring stays untouched), fails when it does but the private keyring does not answer (so a
// test run can never skip them silently), holds KeyringLock for the whole test (ctest runs
// tests in parallel processes that share the one keyring) and removes every item of the
// service "VeskAudio/LicenseManager" before and after the test.

namespace vsk::test
{

// One item of the service "VeskAudio/LicenseManager" as the Secret Service holds it.
struct KeyringItem
{
    juce::String label;
    juce::StringPairArray attributes; // "service", "account", and libsecret's "xdg:schema"
    juce::MemoryBlock secret;         // the stored bytes; empty while the item is locked
    bool locked = false;
    bool inDefaultCollection = false;

    juce::String account() const { return attributes["account"]; }
    juce::String secretText() const { return juce::String::fromUTF8 ((const char*) secret.getData(), (int) secret.getSize()); }
};

// Every item of the service, whatever its account or schema. False with error when the
// Secret Service could not be asked.
bool readKeyringItems (std::vector<KeyringItem>& items, juce::String& error);

// Deletes every item of the service, whatever its account or schema.
bool clearKeyringItems (juce::String& error);

// Writes an item of the service as another program might: its own schema name and label.
bool plantKeyringItem (const juce::String& schemaName, const juce::String& account, const juce::String& secret,
                       juce::String& error);

// Exclusive use of the test keyring among all processes on the same session bus, held from
// construction to destruction. It is a queued D-Bus name on that bus, so it needs no file,
// belongs to that bus's keyring only, and is released by the bus when a test process dies.
class KeyringLock
{
public:
    explicit KeyringLock (int timeoutMs = 120000);
    ~KeyringLock();

    bool isHeld() const;
    const juce::String& failure() const { return problem; }

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE (KeyringLock)
};

// Whether this process may use the private test keyring, judged from its environment alone
// (whether the keyring answers shows under KeyringLock).
struct TestKeyringState
{
    enum class Kind
    {
        usable,
        notPrivate, // not under scripts/with-secret-service: skip
        broken      // under it, but not on its bus: fail
    };

    Kind kind = Kind::notPrivate;
    juce::String reason;
};

TestKeyringState testKeyringState();

// See the top of this file.
class KeyringTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The items with account "refresh", the one SecureStore writes.
    std::vector<KeyringItem> sessionItems();

private:
    std::unique_ptr<KeyringLock> lock;
};

} // namespace vsk::test
