/*
 * Runs a throwaway session bus for tests: a dbus-daemon started from a config written into a
 * temporary folder, with this process connected to it. On that bus a test then starts either a
 * real gnome-keyring-daemon or a fake Secret Service that this connection plays through a message
 * filter. The constructor starts the bus and records any failure in problem, and every start
 * method returns false at once unless isRunning. The Impl destructor removes the filter and closes
 * the connection before stopping the keyring and then the daemon. runSecureStoreProbe runs the
 * probe executable as a child with a chosen environment and parses its key=value output.
 */
#include "support/PrivateBus.h"

#include <gio/gio.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VSK_SECURE_STORE_PROBE
 #error "VSK_SECURE_STORE_PROBE must name the probe executable"
#endif

namespace vsk::test
{

namespace
{
    constexpr const char* secretsName = "org.freedesktop.secrets";
    // Written to gnome-keyring-daemon's input when it is started with --unlock, so the login
    // collection it creates is unlocked with this password.
    constexpr const char* keyringPassword = "vsk-private-bus-keyring";

    juce::String takeError (GError*& error)
    {
        // Works on a null error too, and leaves the pointer cleared so it can be reused.
        const auto text = juce::String::fromUTF8 (error != nullptr ? error->message : "unknown failure");
        g_clear_error (&error);
        return text;
    }

    // Asks the process to end, and makes sure it did.
    void stopProcess (GPid& pid)
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGTERM);
        // The children are spawned with G_SPAWN_DO_NOT_REAP_CHILD, so they must be reaped here.
        // Polling 200 times at 10 ms gives the process 2 s to exit before SIGKILL and a blocking
        // wait.
        for (int i = 0; i < 200; ++i)
        {
            if (::waitpid (pid, nullptr, WNOHANG) == pid)
            {
                // Zeroing the pid makes a second call a no-op, as the destructor may do.
                pid = 0;
                return;
            }
            juce::Thread::sleep (10);
        }
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
        pid = 0;
    }

    // The method calls a silent service receives vanish: the caller waits for an answer that
    // never comes.
    GDBusMessage* dropMethodCalls (GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
    {
        // Only incoming calls are dropped. Replies to this connection's own calls, such as the
        // answer to RequestName, are not method calls, so they still get through.
        if (incoming && g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        {
            // A filter that returns null owns the message and must release it.
            g_object_unref (message);
            return nullptr;
        }
        return message;
    }
    constexpr const char* vanishingItemPath = "/org/freedesktop/secrets/collection/login/1";

    GDBusMessage* noSuchItem (GDBusMessage* call)
    {
        return g_dbus_message_new_method_error_literal (call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                        "No such secret item");
    }

    // Answers the few calls libsecret makes to erase and then look for an item, for an item
    // that another process erases in between (see startVanishingItemService).
    GDBusMessage* answerAsVanishingItem (GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                         gpointer deletedByOthersFirst)
    {
        // Outgoing messages and incoming replies or signals pass through untouched, so this
        // connection's own calls keep working.
        if (! incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;

        const juce::String path (g_dbus_message_get_path (message));
        const juce::String interface (g_dbus_message_get_interface (message));
        const juce::String member (g_dbus_message_get_member (message));
        const bool onItem = path == vanishingItemPath;

        GDBusMessage* reply = nullptr;
        // GetAll on the service reports no collections at all. On the item it reports that the
        // item no longer exists.
        if (interface == "org.freedesktop.DBus.Properties" && member == "GetAll")
        {
            if (onItem)
            {
                reply = noSuchItem (message);
            }
            else
            {
                GVariantBuilder properties;
                g_variant_builder_init (&properties, G_VARIANT_TYPE ("a{sv}"));
                g_variant_builder_add (&properties, "{sv}", "Collections", g_variant_new_objv (nullptr, 0));
                reply = g_dbus_message_new_method_reply (message);
                g_dbus_message_set_body (reply, g_variant_new ("(a{sv})", &properties));
            }
        }
        else if (interface == "org.freedesktop.Secret.Service" && member == "SearchItems")
        {
            // The first array lists unlocked items and the second locked ones, so the item is
            // found unlocked.
            const gchar* found[] = { vanishingItemPath };
            reply = g_dbus_message_new_method_reply (message);
            g_dbus_message_set_body (reply, g_variant_new ("(@ao@ao)", g_variant_new_objv (found, 1),
                                                           g_variant_new_objv (nullptr, 0)));
        }
        else if (onItem && interface == "org.freedesktop.Secret.Item" && member == "Delete")
        {
            // With the flag set, Delete fails as if the item was already gone. Without it, Delete
            // succeeds and returns "/", meaning no prompt is needed.
            if (deletedByOthersFirst != nullptr)
            {
                reply = noSuchItem (message);
            }
            else
            {
                reply = g_dbus_message_new_method_reply (message);
                g_dbus_message_set_body (reply, g_variant_new ("(o)", "/"));
            }
        }
        else
        {
            reply = g_dbus_message_new_method_error_literal (message, "org.freedesktop.DBus.Error.UnknownMethod",
                                                             "not played by this service");
        }

        // The reply goes out on this connection, and the filter returns null so that GDBus does
        // not dispatch the call a second time.
        g_dbus_connection_send_message (connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref (reply);
        g_object_unref (message);
        return nullptr;
    }
} // namespace

struct PrivateBus::Impl
{
    // Holds the bus config, the bus socket and the keyring's home and runtime folders.
    TempDir folder;
    // Pids of the spawned children, 0 while none is running.
    GPid daemon = 0;
    GPid keyring = 0;
    GDBusConnection* connection = nullptr;
    // Id of the installed message filter, 0 when none is installed.
    guint filter = 0;

    ~Impl()
    {
        if (connection != nullptr)
        {
            if (filter != 0)
                g_dbus_connection_remove_filter (connection, filter);
            g_dbus_connection_close_sync (connection, nullptr, nullptr);
            g_object_unref (connection);
        }
        stopProcess (keyring);
        stopProcess (daemon);
    }

    juce::String address() const { return "unix:path=" + (folder / "bus").getFullPathName(); }

    GVariant* call (const char* destination, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const char* replyType, juce::String& error)
    {
        GError* failure = nullptr;
        // The reply must match replyType, or the call fails. It waits at most 5 s, and the caller
        // owns a non-null reply and must unref it.
        GVariant* reply = g_dbus_connection_call_sync (connection, destination, path, interface, method, arguments,
                                                       G_VARIANT_TYPE (replyType), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                       nullptr, &failure);
        if (reply == nullptr)
            error = takeError (failure);
        return reply;
    }

    bool hasOwner (const char* name)
    {
        juce::String ignored;
        GVariant* reply = call ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new ("(s)", name), "(b)", ignored);
        // A failed query counts as not owned, so the caller simply polls again.
        if (reply == nullptr)
            return false;
        gboolean owned = FALSE;
        g_variant_get (reply, "(b)", &owned);
        g_variant_unref (reply);
        return owned;
    }

    bool start (juce::String& error)
    {
        // No <servicedir>: nothing on this bus is started on demand, so a missing Secret
        // Service stays missing instead of activating the system's gnome-keyring.
        const auto config = folder / "bus.conf";
        // Policy lets every sender reach every destination and any connection own any name.
        if (! config.replaceWithText ("<busconfig>\n"
                                      "  <type>session</type>\n"
                                      "  <listen>" + address() + "</listen>\n"
                                      "  <policy context=\"default\">\n"
                                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                      "    <allow eavesdrop=\"true\"/>\n"
                                      "    <allow own=\"*\"/>\n"
                                      "  </policy>\n"
                                      "</busconfig>\n"))
        {
            error = "cannot write " + config.getFullPathName();
            return false;
        }

        const auto configArgument = ("--config-file=" + config.getFullPathName()).toStdString();
        gchar* argv[] = { (gchar*) "dbus-daemon", (gchar*) "--nofork", (gchar*) configArgument.c_str(), nullptr };
        GError* failure = nullptr;
        // The daemon runs with --nofork, so daemon is its own pid and stopProcess can end it.
        if (! g_spawn_async (nullptr, argv, nullptr,
                             (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD
                                            | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                             nullptr, nullptr, &daemon, &failure))
        {
            error = "cannot start dbus-daemon: " + takeError (failure);
            return false;
        }

        const auto giveUpAt = juce::Time::getMillisecondCounter() + 10000;
        for (;;)
        {
            // The socket exists only once the daemon listens, so connecting is retried every 10 ms
            // for up to 10 s.
            connection = g_dbus_connection_new_for_address_sync (
                address().toRawUTF8(),
                (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                        | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &failure);
            if (connection != nullptr)
                return true;
            if (juce::Time::getMillisecondCounter() >= giveUpAt)
            {
                error = "the private bus does not accept connections: " + takeError (failure);
                return false;
            }
            g_clear_error (&failure);
            juce::Thread::sleep (10);
        }
    }

    bool startKeyring (bool withDefaultCollection, juce::String& error)
    {
        // The daemon takes its folders from the environment: all of them point into ours.
        gchar** environment = g_get_environ();
        // Each folder is created before the variable points to it.
        const auto set = [&environment] (const char* name, const juce::File& value) {
            value.createDirectory();
            environment = g_environ_setenv (environment, name, value.getFullPathName().toRawUTF8(), TRUE);
        };
        set ("HOME", folder / "home");
        set ("XDG_RUNTIME_DIR", folder / "run");
        set ("XDG_DATA_HOME", folder / "home/share");
        set ("XDG_CONFIG_HOME", folder / "home/config");
        set ("XDG_CACHE_HOME", folder / "home/cache");
        (folder / "run").setExecutePermission (true);
        environment = g_environ_setenv (environment, "DBUS_SESSION_BUS_ADDRESS", address().toRawUTF8(), TRUE);
        // With a display a locked keyring would open a prompt.
        environment = g_environ_unsetenv (environment, "DISPLAY");
        environment = g_environ_unsetenv (environment, "WAYLAND_DISPLAY");

        // --unlock reads the password up to the end of its input; the first unlock creates
        // the login collection with it, which becomes the default one. Without it the daemon
        // has no collection at all until a prompt creates one.
        gchar* argv[] = { (gchar*) "gnome-keyring-daemon", (gchar*) "--foreground", (gchar*) "--components=secrets",
                          withDefaultCollection ? (gchar*) "--unlock" : nullptr, nullptr };
        gint input = -1;
        GError* failure = nullptr;
        const bool started = g_spawn_async_with_pipes (
            nullptr, argv, environment,
            (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL
                           | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &keyring, &input, nullptr, nullptr, &failure);
        g_strfreev (environment);
        if (! started)
        {
            error = "cannot start gnome-keyring-daemon: " + takeError (failure);
            return false;
        }

        // With no collection, nothing is written. A write of 0 returns 0 and counts as success,
        // and closing the pipe still gives the daemon the end of its input.
        const auto length = withDefaultCollection ? (ssize_t) strlen (keyringPassword) : 0;
        const bool written = ::write (input, keyringPassword, (size_t) length) == length;
        ::close (input);
        if (! written)
        {
            error = "cannot hand the password to gnome-keyring-daemon";
            return false;
        }

        const auto giveUpAt = juce::Time::getMillisecondCounter() + 10000;
        // The daemon is ready only once it owns the Secret Service name, polled every 10 ms for up
        // to 10 s.
        while (! hasOwner (secretsName))
        {
            if (juce::Time::getMillisecondCounter() >= giveUpAt)
            {
                error = "gnome-keyring-daemon did not claim org.freedesktop.secrets";
                return false;
            }
            juce::Thread::sleep (10);
        }
        return true;
    }

    bool startSilentService (juce::String& error)
    {
        // Calls to the name are never answered, so a client blocks until its own time-out.
        filter = g_dbus_connection_add_filter (connection, dropMethodCalls, nullptr, nullptr);
        return claimSecretsName (error);
    }

    bool startVanishingItemService (bool deletedByOthersFirst, juce::String& error)
    {
        // The filter's user data only says yes or no: any non-null pointer.
        filter = g_dbus_connection_add_filter (connection, answerAsVanishingItem,
                                               deletedByOthersFirst ? (gpointer) this : nullptr, nullptr);
        return claimSecretsName (error);
    }

    bool claimSecretsName (juce::String& error)
    {
        // Fails when anyone already owns the name, for example a keyring started earlier on this
        // bus.
        GVariant* reply = call ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", g_variant_new ("(su)", secretsName, 4u /* do not queue */), "(u)", error);
        if (reply == nullptr)
            return false;
        guint32 outcome = 0;
        g_variant_get (reply, "(u)", &outcome);
        g_variant_unref (reply);
        if (outcome != 1 /* primary owner */)
        {
            error = "could not claim org.freedesktop.secrets (" + juce::String ((int) outcome) + ")";
            return false;
        }
        return true;
    }

    bool lockDefaultCollection (juce::String& error)
    {
        GVariant* alias = call (secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                g_variant_new ("(s)", "default"), "(o)", error);
        if (alias == nullptr)
            return false;
        const gchar* path = nullptr;
        g_variant_get (alias, "(&o)", &path);
        const juce::String collection (path);
        g_variant_unref (alias);
        // "/" is the answer when no collection has the alias default.
        if (collection == "/")
        {
            error = "the keyring has no default collection";
            return false;
        }

        // The pointer refers into collection, which lives until the end of the function, beyond
        // the call that uses it.
        const gchar* paths[] = { collection.toRawUTF8() };
        GVariant* reply = call (secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                g_variant_new ("(@ao)", g_variant_new_objv (paths, 1)), "(aoo)", error);
        if (reply == nullptr)
            return false;
        // Lock's answer, the locked paths and any prompt, is not examined. Success of the call is
        // enough.
        g_variant_unref (reply);
        return true;
    }
};

PrivateBus::PrivateBus() : impl (std::make_unique<Impl>())
{
    // A failure is kept in problem, and isRunning reports it.
    impl->start (problem);
}

PrivateBus::~PrivateBus() = default;

bool PrivateBus::isRunning() const
{
    // When the bus did not start, the start methods below return false without touching their
    // error argument, and problem holds the reason.
    return impl->connection != nullptr && problem.isEmpty();
}

juce::String PrivateBus::address() const
{
    return impl->address();
}

bool PrivateBus::startSilentSecretService (juce::String& error)
{
    return isRunning() && impl->startSilentService (error);
}

bool PrivateBus::startVanishingItemService (bool deletedByOthersFirst, juce::String& error)
{
    return isRunning() && impl->startVanishingItemService (deletedByOthersFirst, error);
}

bool PrivateBus::startKeyring (juce::String& error)
{
    return isRunning() && impl->startKeyring (true, error);
}

bool PrivateBus::startKeyringWithoutCollection (juce::String& error)
{
    return isRunning() && impl->startKeyring (false, error);
}

bool PrivateBus::lockDefaultCollection (juce::String& error)
{
    return isRunning() && impl->lockDefaultCollection (error);
}

//==============================================================================
ProbeResult runSecureStoreProbe (const juce::StringArray& arguments,
                                 const std::map<juce::String, std::optional<juce::String>>& environment,
                                 int timeoutMs)
{
    // env(1) gives the child its environment without touching this process's own.
    juce::StringArray command { "env" };
    // env takes its -u options before any NAME=value, hence two passes: first the names to remove,
    // then the ones to set.
    for (const auto& [name, value] : environment)
        if (! value.has_value())
            command.addArray (juce::StringArray { "-u", name });
    for (const auto& [name, value] : environment)
        if (value.has_value())
            command.add (name + "=" + *value);
    // Everything after the assignments is the command env runs: the probe, then its arguments.
    command.add (VSK_SECURE_STORE_PROBE);
    command.addArray (arguments);

    ProbeResult result;
    juce::ChildProcess probe;
    if (! probe.start (command, juce::ChildProcess::wantStdOut))
    {
        result.output = "the probe did not start";
        return result;
    }
    // On time-out the probe is killed and ran stays false, leaving only a message in output.
    if (! probe.waitForProcessToFinish (timeoutMs))
    {
        probe.kill();
        result.output = "the probe did not finish within " + juce::String (timeoutMs) + " ms";
        return result;
    }

    result.output = probe.readAllProcessOutput();
    juce::StringArray lines;
    lines.addLines (result.output);
    juce::StringPairArray fields;
    // Each line with "=" becomes a field. A later line with the same key replaces an earlier one,
    // and a value may itself contain "=".
    for (const auto& line : lines)
        if (line.contains ("="))
            fields.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));

    // Both result and ms must be present for the run to count. error stays empty when the probe
    // printed none.
    result.ran = fields.containsKey ("result") && fields.containsKey ("ms");
    result.result = fields["result"] == "1";
    result.elapsedMs = fields["ms"].getIntValue();
    result.error = fields["error"];
    return result;
}

} // namespace vsk::test
