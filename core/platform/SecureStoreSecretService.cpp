// SecureStore on the freedesktop Secret Service, through libsecret.

#include "SecureStore.h"

#include "CancellationDeadline.h"

#include <libsecret/secret.h>

#include <cstring>

namespace vsk
{

namespace
{
    constexpr const char* serviceName = "VeskAudio/LicenseManager";
    constexpr const char* accountName = "refresh";
    constexpr const char* itemLabel = "VESK License Manager session";

    // The item is identified by "service" and "account" alone: matching ignores the schema
    // name that libsecret records, so an item with the same two attributes written by another
    // tool is replaced and erased as well.
    const SecretSchema& sessionSchema()
    {
        static const SecretSchema schema = [] {
            SecretSchema s {};
            s.name = "com.veskaudio.LicenseManager.Session";
            s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
            s.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
            s.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
            return s;
        }();
        return schema;
    }

    // Owns a GError and frees it.
    struct ErrorHolder
    {
        GError* error = nullptr;
        ~ErrorHolder() { g_clear_error (&error); }
        GError** out() { g_clear_error (&error); return &error; }
        explicit operator bool() const { return error != nullptr; }
    };

    int statusFor (const GError* error)
    {
        if (error == nullptr)
            return SecureStore::failed;

        if (error->domain == G_IO_ERROR)
        {
            // Only the deadline ever cancels a call.
            if (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT)
                return SecureStore::timedOut;

            // Raised while finding or connecting to the session bus.
            return SecureStore::notAvailable;
        }

        if (error->domain == G_SPAWN_ERROR)
            return SecureStore::notAvailable;

        if (error->domain == G_DBUS_ERROR)
        {
            switch (error->code)
            {
                case G_DBUS_ERROR_NO_REPLY:
                case G_DBUS_ERROR_TIMEOUT:
                case G_DBUS_ERROR_TIMED_OUT:
                    return SecureStore::timedOut;

                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_NO_SERVER:
                case G_DBUS_ERROR_DISCONNECTED:
                case G_DBUS_ERROR_BAD_ADDRESS:
                case G_DBUS_ERROR_NO_NETWORK:
                case G_DBUS_ERROR_IO_ERROR:
                case G_DBUS_ERROR_AUTH_FAILED:
                    return SecureStore::notAvailable;

                // The collection the default alias names does not exist: gnome-keyring answers
                // a call to a missing object path with UnknownMethod ("Object does not exist").
                case G_DBUS_ERROR_UNKNOWN_OBJECT:
                case G_DBUS_ERROR_UNKNOWN_METHOD:
                    return SecureStore::noDefaultCollection;

                default:
                    break;
            }

            // Failed activation of the service: org.freedesktop.DBus.Error.Spawn.*
            if (error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY)
                return SecureStore::notAvailable;

            return SecureStore::failed;
        }

        if (error->domain == SECRET_ERROR)
        {
            if (error->code == SECRET_ERROR_IS_LOCKED)
                return SecureStore::locked;
            if (error->code == SECRET_ERROR_NO_SUCH_OBJECT)
                return SecureStore::noDefaultCollection;
        }

        return SecureStore::failed;
    }

    // Deletes every item with our service and account that the Secret Service lets us delete.
    // Items in a locked collection are silently left alone by libsecret, so it returns false
    // (nothing deleted) without an error for them.
    bool clearItems (GCancellable* cancellable, ErrorHolder& error)
    {
        return secret_password_clear_sync (&sessionSchema(), cancellable, error.out(),
                                           "service", serviceName, "account", accountName, nullptr)
               == TRUE;
    }

    // An item that went away between being listed and being read: another process erased it
    // while we looked. gnome-keyring says "No such secret item"; whether that arrives in
    // libsecret's own error domain depends on what registered the D-Bus error names first.
    bool itemVanished (const GError* error)
    {
        if (error == nullptr)
            return false;
        return (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
               || (error->message != nullptr && std::strstr (error->message, "No such secret item") != nullptr);
    }

    // What remains of the item after a delete: how many, and whether any is locked.
    struct Remaining
    {
        int count = 0;
        bool anyLocked = false;
    };

    Remaining findItems (GCancellable* cancellable, ErrorHolder& error)
    {
        Remaining remaining;
        GList* found = secret_password_search_sync (&sessionSchema(), SECRET_SEARCH_ALL, cancellable, error.out(),
                                                    "service", serviceName, "account", accountName, nullptr);
        for (GList* entry = found; entry != nullptr; entry = entry->next)
        {
            ++remaining.count;
            if (SECRET_IS_ITEM (entry->data) && secret_item_get_locked (SECRET_ITEM (entry->data)))
                remaining.anyLocked = true;
        }
        g_list_free_full (found, g_object_unref);
        return remaining;
    }

    int storeStatus (const juce::String& token)
    {
        CancellationDeadline deadline;
        if (! deadline.start (SecureStore::deadlineMs))
            return SecureStore::failed;

        // Delete first, whatever it finds: a missing item is normal, and whatever keeps the
        // delete from working makes the add fail as well.
        ErrorHolder error;
        clearItems (deadline.get(), error);

        if (secret_password_store_sync (&sessionSchema(), SECRET_COLLECTION_DEFAULT, itemLabel, token.toRawUTF8(),
                                        deadline.get(), error.out(),
                                        "service", serviceName, "account", accountName, nullptr))
            return SecureStore::success;

        return statusFor (error.error);
    }

    int eraseStatus()
    {
        CancellationDeadline deadline;
        if (! deadline.start (SecureStore::deadlineMs))
            return SecureStore::failed;

        ErrorHolder clearError;
        const bool deleted = clearItems (deadline.get(), clearError);
        const int clearStatus = clearError ? statusFor (clearError.error) : SecureStore::success;
        if (clearStatus == SecureStore::timedOut || clearStatus == SecureStore::notAvailable)
            return clearStatus;

        // "Nothing deleted" also means "all of it locked": only a look at what is left tells an
        // item that is gone from one that is still there.
        ErrorHolder searchError;
        const auto remaining = findItems (deadline.get(), searchError);
        if (searchError)
        {
            // The look afterwards only guards against locked leftovers; when it cannot be made,
            // a delete that went through still counts, and an item that vanished is gone.
            if (deleted)
                return SecureStore::success;
            return itemVanished (searchError.error) ? SecureStore::itemNotFound : statusFor (searchError.error);
        }
        if (remaining.anyLocked)
            return SecureStore::locked;
        if (remaining.count > 0)
            return clearStatus != SecureStore::success ? clearStatus : SecureStore::failed;

        return deleted ? SecureStore::success : SecureStore::itemNotFound;
    }
} // namespace

bool SecureStore::store (const juce::String& token, juce::String& error)
{
    const int status = storeStatus (token);
    if (status == success)
        return true;

    error = "macOS Keychain refused the write (OSStatus " + juce::String (status) + ").";
    return false;
}

bool SecureStore::erase()
{
    const int status = eraseStatus();
    return status == success || status == itemNotFound;
}

} // namespace vsk
