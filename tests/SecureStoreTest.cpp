#include "SecureStore.h"
#include "support/KeyringTestSupport.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vsk;
using vsk::test::KeyringItem;
using vsk::test::PrivateBus;
using vsk::test::ProbeResult;
using vsk::test::runSecureStoreProbe;
using vsk::test::TempDir;

namespace
{
const juce::String untouched { "untouched" };

juce::String refusal (int status)
{
    return "macOS Keychain refused the write (OSStatus " + juce::String (status) + ").";
}

// The shared private keyring of the test run (see KeyringTestSupport.h).
class SecureStoreTest : public vsk::test::KeyringTest
{
protected:
    void store (const juce::String& token)
    {
        juce::String error = untouched;
        ASSERT_TRUE (SecureStore::store (token, error)) << error;
        EXPECT_EQ (error, untouched);
    }

    void expectOneSessionItemHolding (const juce::String& token)
    {
        const auto items = sessionItems();
        ASSERT_EQ (items.size(), 1u);
        const auto& item = items.front();
        EXPECT_EQ (item.secretText(), token);
        EXPECT_EQ (item.label, "VESK License Manager session");
        EXPECT_EQ (item.attributes["service"], "VeskAudio/LicenseManager");
        EXPECT_EQ (item.attributes["account"], "refresh");
        EXPECT_TRUE (item.inDefaultCollection);
    }
};
} // namespace

TEST_F (SecureStoreTest, StoringTwiceLeavesOneItemHoldingTheSecondToken)
{
    store ("first-refresh-token");
    expectOneSessionItemHolding ("first-refresh-token");

    store ("second-refresh-token");
    expectOneSessionItemHolding ("second-refresh-token");
}

TEST_F (SecureStoreTest, EraseWithoutAnItemIsTrue)
{
    EXPECT_TRUE (SecureStore::erase());
    EXPECT_TRUE (sessionItems().empty());
}

TEST_F (SecureStoreTest, EraseAfterStoreRemovesTheItemAndStaysTrue)
{
    store ("refresh-token");

    EXPECT_TRUE (SecureStore::erase());
    EXPECT_TRUE (sessionItems().empty());
    EXPECT_TRUE (SecureStore::erase());
}

TEST_F (SecureStoreTest, NonAsciiTokenIsStoredAsItsUtf8Bytes)
{
    // "tök€n-日本-😀" spelled out byte by byte, independent of any text conversion.
    const char utf8[] = "t\xC3\xB6k\xE2\x82\xACn-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80";
    const auto token = juce::String (juce::CharPointer_UTF8 (utf8));
    ASSERT_EQ (token.length(), 10);

    store (token);

    const auto items = sessionItems();
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items.front().secret, juce::MemoryBlock (utf8, sizeof (utf8) - 1)); // no terminator
}

// The item is the service's and account's, whoever wrote it: a copy left by another program
// (another schema name) must neither survive a store as a second item nor an erase.
TEST_F (SecureStoreTest, AnItemWrittenByAnotherProgramIsReplacedAndErased)
{
    juce::String error;
    ASSERT_TRUE (vsk::test::plantKeyringItem ("org.example.OtherTool", "refresh", "stale-token", error)) << error;

    store ("fresh-token");
    expectOneSessionItemHolding ("fresh-token");

    ASSERT_TRUE (vsk::test::plantKeyringItem ("org.example.OtherTool", "refresh", "stale-token", error)) << error;
    EXPECT_TRUE (SecureStore::erase());
    EXPECT_TRUE (sessionItems().empty());
}

TEST_F (SecureStoreTest, ItemsOfOtherAccountsAreLeftAlone)
{
    juce::String error;
    ASSERT_TRUE (vsk::test::plantKeyringItem ("org.example.OtherTool", "other", "neighbour", error)) << error;

    store ("refresh-token");
    EXPECT_TRUE (SecureStore::erase());

    std::vector<KeyringItem> items;
    ASSERT_TRUE (vsk::test::readKeyringItems (items, error)) << error;
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items.front().account(), "other");
    EXPECT_EQ (items.front().secretText(), "neighbour");
}

// Sign-in erases on the message thread while token renewals store on workers.
TEST_F (SecureStoreTest, StoresFromSeveralThreadsAtOnceLeaveOneItem)
{
    constexpr int threadCount = 4;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back ([i, &failures] {
            juce::String error;
            if (! SecureStore::store ("token-" + juce::String (i), error))
                ++failures;
        });
    juce::String error;
    const bool storedHere = SecureStore::store ("token-main", error);
    for (auto& thread : threads)
        thread.join();

    EXPECT_TRUE (storedHere) << error;
    EXPECT_EQ (failures.load(), 0);
    const auto items = sessionItems();
    ASSERT_EQ (items.size(), 1u);
    EXPECT_TRUE (items.front().secretText().startsWith ("token-"));
}

//==============================================================================
// Failures, each in a probe process with an environment of its own.

namespace
{
constexpr int slackMs = 2000; // generous: tests run in parallel on a loaded machine

void expectStoreRefused (const ProbeResult& run, int status)
{
    ASSERT_TRUE (run.ran) << run.output;
    EXPECT_FALSE (run.result);
    EXPECT_EQ (run.error, refusal (status));
}
} // namespace

TEST (SecureStoreWithoutSecretService, StoreAndEraseFailAtOnceWithNotAvailable)
{
    TempDir folder;
    PrivateBus emptyBus; // a bus on which nothing provides org.freedesktop.secrets
    ASSERT_TRUE (emptyBus.isRunning()) << emptyBus.failure();

    const auto missingSocket = "unix:path=" + (folder / "no-bus-here").getFullPathName();
    struct Case
    {
        const char* name;
        std::optional<juce::String> busAddress;
    };
    // Without an address GLib would look for $XDG_RUNTIME_DIR/bus, so that points to an empty
    // folder in every case.
    for (const Case& c : { Case { "no bus address", std::nullopt },
                           Case { "address of a missing socket", missingSocket },
                           Case { "bus without a Secret Service", emptyBus.address() } })
    {
        SCOPED_TRACE (c.name);
        const std::map<juce::String, std::optional<juce::String>> environment {
            { "DBUS_SESSION_BUS_ADDRESS", c.busAddress },
            { "XDG_RUNTIME_DIR", folder.path().getFullPathName() },
            { "DISPLAY", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt }
        };

        const auto stored = runSecureStoreProbe ({ "store", "refresh-token" }, environment);
        expectStoreRefused (stored, SecureStore::notAvailable);
        // It failed by itself: the deadline never had to cut it off.
        EXPECT_LT (stored.elapsedMs, SecureStore::deadlineMs) << stored.output;

        const auto erased = runSecureStoreProbe ({ "erase" }, environment);
        ASSERT_TRUE (erased.ran) << erased.output;
        EXPECT_FALSE (erased.result);
        EXPECT_LT (erased.elapsedMs, SecureStore::deadlineMs) << erased.output;
    }
}

// A daemon that owns the Secret Service's name but never answers would hold every call for
// two 25 s D-Bus time-outs; the deadline ends both operations.
TEST (SecureStoreWithoutSecretService, AHungSecretServiceIsCutOffAtTheDeadline)
{
    PrivateBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.failure();
    juce::String error;
    ASSERT_TRUE (bus.startSilentSecretService (error)) << error;
    const std::map<juce::String, std::optional<juce::String>> environment {
        { "DBUS_SESSION_BUS_ADDRESS", bus.address() }, { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt }
    };

    const auto stored = runSecureStoreProbe ({ "store", "refresh-token" }, environment);
    expectStoreRefused (stored, SecureStore::timedOut);
    EXPECT_GE (stored.elapsedMs, SecureStore::deadlineMs - 50) << stored.output;
    EXPECT_LE (stored.elapsedMs, SecureStore::deadlineMs + slackMs) << stored.output;

    const auto erased = runSecureStoreProbe ({ "erase" }, environment);
    ASSERT_TRUE (erased.ran) << erased.output;
    EXPECT_FALSE (erased.result);
    EXPECT_GE (erased.elapsedMs, SecureStore::deadlineMs - 50) << erased.output;
    EXPECT_LE (erased.elapsedMs, SecureStore::deadlineMs + slackMs) << erased.output;
}

// A locked collection takes no new item, and libsecret's delete quietly skips locked items:
// erase must not call a token that is still there "absent".
TEST (SecureStoreWithoutSecretService, ALockedKeyringRefusesTheWriteAndTheErase)
{
    PrivateBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.failure();
    juce::String error;
    ASSERT_TRUE (bus.startKeyring (error)) << error;
    const std::map<juce::String, std::optional<juce::String>> environment {
        { "DBUS_SESSION_BUS_ADDRESS", bus.address() }, { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt }
    };

    const auto before = runSecureStoreProbe ({ "store", "refresh-token" }, environment);
    ASSERT_TRUE (before.ran && before.result) << before.output;

    ASSERT_TRUE (bus.lockDefaultCollection (error)) << error;

    const auto stored = runSecureStoreProbe ({ "store", "next-refresh-token" }, environment);
    expectStoreRefused (stored, SecureStore::locked);
    EXPECT_LT (stored.elapsedMs, SecureStore::deadlineMs) << stored.output;

    const auto erased = runSecureStoreProbe ({ "erase" }, environment);
    ASSERT_TRUE (erased.ran) << erased.output;
    EXPECT_FALSE (erased.result);
    EXPECT_LT (erased.elapsedMs, SecureStore::deadlineMs) << erased.output;
}

// Several processes erasing at once: the item this erase listed is gone by the time it looks at
// it. Gone is what erase was asked for, whether its own delete or another's got there first.
TEST (SecureStoreWithoutSecretService, AnItemErasedByAnotherProcessMeanwhileCountsAsErased)
{
    for (const bool deletedByOthersFirst : { false, true })
    {
        SCOPED_TRACE (deletedByOthersFirst ? "the other delete came first" : "our delete came first");
        PrivateBus bus;
        ASSERT_TRUE (bus.isRunning()) << bus.failure();
        juce::String error;
        ASSERT_TRUE (bus.startVanishingItemService (deletedByOthersFirst, error)) << error;
        const std::map<juce::String, std::optional<juce::String>> environment {
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() }, { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt }
        };

        const auto erased = runSecureStoreProbe ({ "erase" }, environment);
        ASSERT_TRUE (erased.ran) << erased.output;
        EXPECT_TRUE (erased.result);
        EXPECT_LT (erased.elapsedMs, SecureStore::deadlineMs) << erased.output;
    }
}

TEST (SecureStoreWithoutSecretService, AKeyringWithoutDefaultCollectionRefusesTheWrite)
{
    PrivateBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.failure();
    juce::String error;
    ASSERT_TRUE (bus.startKeyringWithoutCollection (error)) << error;
    const std::map<juce::String, std::optional<juce::String>> environment {
        { "DBUS_SESSION_BUS_ADDRESS", bus.address() }, { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt }
    };

    const auto stored = runSecureStoreProbe ({ "store", "refresh-token" }, environment);
    expectStoreRefused (stored, SecureStore::noDefaultCollection);
    EXPECT_LT (stored.elapsedMs, SecureStore::deadlineMs) << stored.output;

    // Nothing can be stored there, so nothing is left to erase.
    const auto erased = runSecureStoreProbe ({ "erase" }, environment);
    ASSERT_TRUE (erased.ran) << erased.output;
    EXPECT_TRUE (erased.result);
}
