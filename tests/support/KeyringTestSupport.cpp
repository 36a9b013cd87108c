/*
 * Reads, clears and plants the Secret Service items that carry the application's service
 * attribute, and serialises keyring tests across processes with a D-Bus name used as a lock. Each
 * libsecret call gets the cancellable of a CancellationDeadline started for callDeadlineMs.
 * KeyringTest's SetUp checks that the session bus is the private one, takes the lock, then empties
 * the items. TearDown empties them again while the lock is still held and only then releases it.
 */
#include "support/KeyringTestSupport.h"

#include "CancellationDeadline.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace vsk::test
{

namespace
{
    constexpr const char* serviceName = "VeskAudio/LicenseManager";
    constexpr const char* lockName = "org.vesk.LicenseManagerTests.KeyringLock";
    constexpr int callDeadlineMs = 5000;

    // Both attributes are strings; the flags decide whether a search also matches the schema name.
    SecretSchema makeSchema (const char* name, SecretSchemaFlags flags)
    {
        SecretSchema s {};
        s.name = name;
        s.flags = flags;
        s.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return s;
    }

    // Finds the service's items whatever schema name wrote them.
    const SecretSchema& anySchema()
    {
        // With SECRET_SCHEMA_DONT_MATCH_NAME, searches and clears match on attributes alone, so
        // items planted under any schema name are found. Being static, the schema outlives every
        // call that gets its address.
        static const SecretSchema schema = makeSchema ("org.vesk.LicenseManagerTests.Any", SECRET_SCHEMA_DONT_MATCH_NAME);
        return schema;
    }

    // Always returns text and leaves the pointer null, so a null error still yields "unknown
    // failure".
    juce::String takeError (GError*& error)
    {
        const auto text = juce::String::fromUTF8 (error != nullptr ? error->message : "unknown failure");
        g_clear_error (&error);
        return text;
    }

    // Takes ownership of libsecret's returned string and frees it; null becomes empty.
    juce::String takeText (gchar* text)
    {
        const auto result = juce::String::fromUTF8 (text != nullptr ? text : "");
        g_free (text);
        return result;
    }

    // Returns an empty path on any failure, with errors discarded; readItem then reports every
    // item as outside the default collection.
    juce::String defaultCollectionPath (GCancellable* cancellable)
    {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync (SECRET_SERVICE_NONE, cancellable, &error);
        g_clear_error (&error);
        if (service == nullptr)
            return {};
        SecretCollection* collection = secret_collection_for_alias_sync (service, SECRET_COLLECTION_DEFAULT,
                                                                         SECRET_COLLECTION_NONE, cancellable, &error);
        g_clear_error (&error);
        g_object_unref (service);
        if (collection == nullptr)
            return {};
        const auto path = juce::String::fromUTF8 (g_dbus_proxy_get_object_path (G_DBUS_PROXY (collection)));
        g_object_unref (collection);
        return path;
    }

    KeyringItem readItem (SecretItem* item, const juce::String& collectionPath)
    {
        KeyringItem result;
        result.label = takeText (secret_item_get_label (item));
        result.locked = secret_item_get_locked (item);

        GHashTable* attributes = secret_item_get_attributes (item);
        GHashTableIter iterator;
        gpointer key = nullptr, value = nullptr;
        g_hash_table_iter_init (&iterator, attributes);
        while (g_hash_table_iter_next (&iterator, &key, &value))
            result.attributes.set (juce::String::fromUTF8 ((const char*) key), juce::String::fromUTF8 ((const char*) value));
        g_hash_table_unref (attributes);

        // When no secret is loaded, the secret is left empty.
        if (SecretValue* value = secret_item_get_secret (item))
        {
            gsize length = 0;
            const gchar* bytes = secret_value_get (value, &length);
            // Copied by length rather than up to a terminator, so embedded zero bytes are kept.
            result.secret.append (bytes, length);
            secret_value_unref (value);
        }

        const auto path = juce::String::fromUTF8 (g_dbus_proxy_get_object_path (G_DBUS_PROXY (item)));
        // The trailing "/" keeps a collection whose path merely begins with the default's, such as
        // ".../login2" against ".../login", from matching.
        result.inDefaultCollection = collectionPath.isNotEmpty() && path.startsWith (collectionPath + "/");
        return result;
    }
} // namespace

bool readKeyringItems (std::vector<KeyringItem>& items, juce::String& error)
{
    // Cleared first, so on failure the caller is left with no items rather than stale ones.
    items.clear();
    CancellationDeadline deadline;
    deadline.start (callDeadlineMs);
    GError* failure = nullptr;
    // SECRET_SEARCH_ALL returns every match, not just one, and LOAD_SECRETS fetches the values
    // that readItem copies.
    GList* found = secret_password_search_sync (&anySchema(),
                                                (SecretSearchFlags) (SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                                deadline.get(), &failure, "service", serviceName, nullptr);
    if (failure != nullptr)
    {
        error = takeError (failure);
        return false;
    }

    // Looked up after the search, under the same deadline.
    const auto collectionPath = defaultCollectionPath (deadline.get());
    for (GList* entry = found; entry != nullptr; entry = entry->next)
        if (SECRET_IS_ITEM (entry->data))
            items.push_back (readItem (SECRET_ITEM (entry->data), collectionPath));
    // Frees the list and drops the reference held on each entry.
    g_list_free_full (found, g_object_unref);
    return true;
}

bool clearKeyringItems (juce::String& error)
{
    CancellationDeadline deadline;
    deadline.start (callDeadlineMs);
    GError* failure = nullptr;
    // Only the error decides success, so finding nothing to clear still returns true.
    secret_password_clear_sync (&anySchema(), deadline.get(), &failure, "service", serviceName, nullptr);
    if (failure != nullptr)
    {
        error = takeError (failure);
        return false;
    }
    return true;
}

bool plantKeyringItem (const juce::String& schemaName, const juce::String& account, const juce::String& secret,
                       juce::String& error)
{
    const auto schema = makeSchema (schemaName.toRawUTF8(), SECRET_SCHEMA_NONE);
    CancellationDeadline deadline;
    deadline.start (callDeadlineMs);
    GError* failure = nullptr;
    // Stored in the default collection under the given schema name, labelled "planted by a test".
    secret_password_store_sync (&schema, SECRET_COLLECTION_DEFAULT, "planted by a test", secret.toRawUTF8(),
                                deadline.get(), &failure,
                                "service", serviceName, "account", account.toRawUTF8(), nullptr);
    if (failure != nullptr)
    {
        error = takeError (failure);
        return false;
    }
    return true;
}

//==============================================================================
struct KeyringLock::Connection
{
    // Owned by this struct; null when the constructor could not connect.
    GDBusConnection* bus = nullptr;

    ~Connection()
    {
        if (bus != nullptr)
        {
            // Closing the connection releases the name for the next process in the queue.
            g_dbus_connection_close_sync (bus, nullptr, nullptr);
            g_object_unref (bus);
        }
    }

    GVariant* callBus (const char* method, GVariant* arguments, const char* replyType, juce::String& error)
    {
        GError* failure = nullptr;
        // The reply must match replyType, and the call waits at most 5000 ms; on failure the
        // message goes into error.
        GVariant* reply = g_dbus_connection_call_sync (bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", method, arguments,
                                                       G_VARIANT_TYPE (replyType), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                       nullptr, &failure);
        if (reply == nullptr)
            error = takeError (failure);
        return reply;
    }

    bool ownsLockName()
    {
        juce::String ignored;
        GVariant* reply = callBus ("GetNameOwner", g_variant_new ("(s)", lockName), "(s)", ignored);
        if (reply == nullptr)
            return false; // nobody owns it at this instant
        const gchar* owner = nullptr;
        g_variant_get (reply, "(&s)", &owner);
        // The lock is ours only if the owner is this connection's unique name.
        const bool ours = g_strcmp0 (owner, g_dbus_connection_get_unique_name (bus)) == 0;
        g_variant_unref (reply);
        return ours;
    }
};

KeyringLock::KeyringLock (int timeoutMs) : connection (std::make_unique<Connection>())
{
    // A connection of its own, so that libsecret's shared one is unaffected and closing
    // this one ends the ownership.
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, nullptr, &failure);
    if (address == nullptr)
    {
        problem = "no session bus: " + takeError (failure);
        return;
    }
    // As a message-bus connection, it registers with the bus and gets its own unique name, which
    // ownsLockName compares against.
    connection->bus = g_dbus_connection_new_for_address_sync (
        address,
        (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_free (address);
    if (connection->bus == nullptr)
    {
        problem = "cannot connect to the session bus: " + takeError (failure);
        return;
    }

    // Without DO_NOT_QUEUE the bus queues us behind the current owner and hands the name over
    // when that owner releases it or disconnects.
    GVariant* reply = connection->callBus ("RequestName", g_variant_new ("(su)", lockName, 0u), "(u)", problem);
    // Any failure is already in problem, so isHeld will report false.
    if (reply == nullptr)
        return;
    guint32 outcome = 0;
    g_variant_get (reply, "(u)", &outcome);
    g_variant_unref (reply);
    // Any other outcome means queued, so ownership is polled every 10 ms until the timeout.
    if (outcome == 1 /* primary owner */)
        return;

    const auto giveUpAt = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! connection->ownsLockName())
    {
        if (juce::Time::getMillisecondCounter() >= giveUpAt)
        {
            // The connection stays open, so the queued request lasts until the destructor closes
            // it.
            problem = "another test kept the keyring lock for " + juce::String (timeoutMs) + " ms";
            return;
        }
        juce::Thread::sleep (10);
    }
}

// Destroying the Connection closes the bus, which either releases the name or leaves the queue.
KeyringLock::~KeyringLock() = default;

bool KeyringLock::isHeld() const
{
    // Held only when connected and no step recorded a problem.
    return connection->bus != nullptr && problem.isEmpty();
}

//==============================================================================
TestKeyringState testKeyringState()
{
    // An unset or empty variable means skip, a different session bus address means failure, and an
    // exact string match means usable.
    const char* privateBus = std::getenv ("VSK_TEST_SECRET_SERVICE_BUS");
    if (privateBus == nullptr || *privateBus == 0)
        return { TestKeyringState::Kind::notPrivate,
                 "keyring tests use only the private keyring of scripts/with-secret-service (scripts/test runs "
                 "them there); skipped so that your own keyring stays untouched" };

    const char* bus = std::getenv ("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || juce::String (bus) != juce::String (privateBus))
        return { TestKeyringState::Kind::broken,
                 "DBUS_SESSION_BUS_ADDRESS is not the private bus of scripts/with-secret-service" };

    return { TestKeyringState::Kind::usable, {} };
}

void KeyringTest::SetUp()
{
    const auto state = testKeyringState();
    // A broken state falls through to the assertion, which fails the test with the reason.
    if (state.kind == TestKeyringState::Kind::notPrivate)
        GTEST_SKIP() << state.reason;
    ASSERT_EQ (state.kind, TestKeyringState::Kind::usable) << state.reason;

    lock = std::make_unique<KeyringLock>();
    ASSERT_TRUE (lock->isHeld()) << lock->failure();

    // Asked only under the lock: another test's items may vanish at any moment before.
    juce::String error;
    ASSERT_TRUE (clearKeyringItems (error)) << "the private Secret Service does not work: " << error;
}

void KeyringTest::TearDown()
{
    // Clears only under the lock, so a test that never got it cannot wipe items another process's
    // test is using.
    if (lock != nullptr && lock->isHeld())
    {
        juce::String error;
        EXPECT_TRUE (clearKeyringItems (error)) << error;
    }
    lock.reset();
}

std::vector<KeyringItem> KeyringTest::sessionItems()
{
    // A read failure is reported as a test failure and yields an empty list.
    std::vector<KeyringItem> items, session;
    juce::String error;
    EXPECT_TRUE (readKeyringItems (items, error)) << error;
    for (auto& item : items)
        if (item.account() == "refresh")
            session.push_back (item);
    return session;
}

} // namespace vsk::test
