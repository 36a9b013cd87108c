#include "StandInState.h"

#include "Utf8.h"

#include <cstdlib>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vsk::standin
{

namespace
{
    // Serialises every read-modify-write of the state folder between stand-in processes.
    class FolderLock
    {
    public:
        // Opens or creates the .lock file with owner-only permissions and blocks until it holds an
        // exclusive flock, retrying when a signal interrupts the wait; a second process building
        // one waits here until the first is destroyed.
        explicit FolderLock (const juce::File& root)
            : fd (::open (root.getChildFile (".lock").getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            if (fd >= 0)
                while (::flock (fd, LOCK_EX) != 0 && errno == EINTR)
                {
                }
        }

        // Closing the descriptor releases the flock, so the lock lasts exactly as long as this
        // object's scope.
        ~FolderLock()
        {
            if (fd >= 0)
                ::close (fd);
        }

        // Copying is barred so that one descriptor is never closed twice.
        FolderLock (const FolderLock&) = delete;
        FolderLock& operator= (const FolderLock&) = delete;

    private:
        int fd;
    };

    // Turns a string list into a JSON array of strings, the form stored for a receipt's files and
    // for each log line.
    juce::var stringsToVar (const juce::StringArray& strings)
    {
        juce::Array<juce::var> list;
        for (const auto& s : strings)
            list.add (s);
        return list;
    }

    // Reverse of stringsToVar: each item is converted with toString, and anything that is not an
    // array, such as a missing property, yields an empty list.
    juce::StringArray varToStrings (const juce::var& value)
    {
        juce::StringArray strings;
        if (const auto* list = value.getArray())
            for (const auto& item : *list)
                strings.add (item.toString());
        return strings;
    }

    // Returns a copy of the array stored under key, or an empty array when the object, the key or
    // an array value is missing, so callers can loop without checks.
    juce::Array<juce::var> listOf (const juce::var& object, const char* key)
    {
        const auto value = object.getProperty (key, {}); // held while its array is read
        if (const auto* list = value.getArray())
            return *list;
        return {};
    }
} // namespace

// The var takes over the new DynamicObject, so it is not deleted here; the field names are the
// ones fromJson reads.
juce::var Receipt::toJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("version", version);
    object->setProperty ("volume", volume);
    object->setProperty ("location", location);
    object->setProperty ("install_time", installTime);
    object->setProperty ("files", stringsToVar (files));
    return juce::var (object);
}

// Missing fields fall back to empty text, time 0 and no files, so a partial entry still loads.
Receipt Receipt::fromJson (const juce::var& json)
{
    Receipt r;
    r.id = json.getProperty ("id", {}).toString();
    r.version = json.getProperty ("version", {}).toString();
    r.volume = json.getProperty ("volume", {}).toString();
    r.location = json.getProperty ("location", {}).toString();
    r.installTime = (juce::int64) json.getProperty ("install_time", 0);
    r.files = varToStrings (json.getProperty ("files", {}));
    return r;
}

juce::var TrustedKey::toJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("name", name);
    object->setProperty ("team_id", teamId);
    object->setProperty ("public_key", publicKeyHex);
    object->setProperty ("notarized", notarized);
    return juce::var (object);
}

// A missing notarized field reads as false.
TrustedKey TrustedKey::fromJson (const juce::var& json)
{
    TrustedKey k;
    k.name = json.getProperty ("name", {}).toString();
    k.teamId = json.getProperty ("team_id", {}).toString();
    k.publicKeyHex = json.getProperty ("public_key", {}).toString();
    k.notarized = (bool) json.getProperty ("notarized", false);
    return k;
}

StandInState::StandInState (const juce::File& root) : rootFolder (root) {}

// Checks in order that the value decodes to non-empty text, is valid UTF-8, is an absolute path
// and names an existing folder; the first failure fills error and returns nullopt, so a relative
// path never ties the state to the current directory.
std::optional<StandInState> StandInState::fromEnvironment (juce::String& error)
{
    const char* value = std::getenv (stateFolderVariable);
    const auto text = Utf8::decode (value);
    if (text.isEmpty())
    {
        error = juce::String (stateFolderVariable) + " is not set. This stand-in for a macOS tool keeps all its "
                "state (receipts, trust store, installed files) in the folder that variable names, and does "
                "nothing without it.";
        return std::nullopt;
    }
    // A value that is no valid UTF-8 would name another folder than its bytes do.
    if (! Utf8::isValid (value) || ! juce::File::isAbsolutePath (text) || ! juce::File (text).isDirectory())
    {
        error = juce::String (stateFolderVariable) + " must name an existing folder (by its absolute path): " + text;
        return std::nullopt;
    }
    return StandInState (juce::File (text));
}

// Returns 78 before any body runs when the folder is missing. The call is logged before the body,
// so a run that then fails still appears in calls.log; argv[0] is skipped, so arguments hold only
// what follows the tool name.
int StandInState::runTool (const char* toolName, int argc, char** argv,
                           const std::function<int (StandInState&, const juce::StringArray&)>& body)
{
    juce::String error;
    auto state = fromEnvironment (error);
    if (! state)
    {
        std::cerr << toolName << ": " << error << std::endl;
        return 78;
    }

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (Utf8::decode (argv[i]));

    state->recordCall (toolName, arguments);
    const int code = body (*state, arguments);
    std::cout.flush();
    std::cerr.flush();
    return code;
}

// A missing file yields a void var, which listOf turns into an empty list.
juce::var StandInState::readJson (const char* name) const
{
    const auto file = rootFolder.getChildFile (name);
    // Tests write these files too.
    return file.existsAsFile() ? juce::JSON::parse (Utf8::readFile (file)) : juce::var();
}

// Written without a byte-order mark and with \n line endings; false when the replace fails.
bool StandInState::writeJson (const char* name, const juce::var& value) const
{
    // replaceWithText writes a temporary file and moves it into place.
    return rootFolder.getChildFile (name).replaceWithText (juce::JSON::toString (value), false, false, "\n");
}

// Sorts by id with a case-sensitive compare, because putReceipt appends and so the file itself is
// not kept in order.
juce::Array<Receipt> StandInState::receipts() const
{
    juce::Array<Receipt> all;
    for (const auto& item : listOf (readJson ("receipts.json"), "receipts"))
        all.add (Receipt::fromJson (item));
    std::sort (all.begin(), all.end(), [] (const Receipt& a, const Receipt& b) { return a.id.compare (b.id) < 0; });
    return all;
}

// Linear scan of the sorted list; ids must match exactly, case included.
std::optional<Receipt> StandInState::receipt (const juce::String& id) const
{
    for (const auto& r : receipts())
        if (r.id == id)
            return r;
    return std::nullopt;
}

// Under the lock, rereads the file, drops every entry with the same id and appends the new one, so
// two processes adding different receipts keep both. Example: a file holding a, b, with a put
// again, becomes b, a, which receipts() shows as a, b.
bool StandInState::putReceipt (const Receipt& receipt)
{
    FolderLock lock (rootFolder);
    juce::Array<juce::var> kept;
    for (const auto& item : listOf (readJson ("receipts.json"), "receipts"))
        if (item.getProperty ("id", {}).toString() != receipt.id)
            kept.add (item);
    kept.add (receipt.toJson());

    auto* object = new juce::DynamicObject();
    object->setProperty ("receipts", kept);
    return writeJson ("receipts.json", juce::var (object));
}

// Removes every entry with the id; when none matches, the file is left untouched and false comes
// back.
bool StandInState::forgetReceipt (const juce::String& id)
{
    FolderLock lock (rootFolder);
    juce::Array<juce::var> kept;
    bool found = false;
    for (const auto& item : listOf (readJson ("receipts.json"), "receipts"))
    {
        if (item.getProperty ("id", {}).toString() == id)
            found = true;
        else
            kept.add (item);
    }
    if (! found)
        return false;

    auto* object = new juce::DynamicObject();
    object->setProperty ("receipts", kept);
    return writeJson ("receipts.json", juce::var (object));
}

// Keeps the file's order, unlike receipts().
juce::Array<TrustedKey> StandInState::trustedKeys() const
{
    juce::Array<TrustedKey> keys;
    for (const auto& item : listOf (readJson ("trust.json"), "keys"))
        keys.add (TrustedKey::fromJson (item));
    return keys;
}

// Hex compares without regard to case; an empty query matches nothing, even an entry whose key is
// empty.
std::optional<TrustedKey> StandInState::trustedKey (const juce::String& publicKeyHex) const
{
    for (const auto& key : trustedKeys())
        if (key.publicKeyHex.equalsIgnoreCase (publicKeyHex) && publicKeyHex.isNotEmpty())
            return key;
    return std::nullopt;
}

// The same drop-then-append as putReceipt, keyed on the public key without regard to case, so "AB"
// replaces a stored "ab".
bool StandInState::addTrustedKey (const TrustedKey& key)
{
    FolderLock lock (rootFolder);
    juce::Array<juce::var> kept;
    for (const auto& item : listOf (readJson ("trust.json"), "keys"))
        if (! item.getProperty ("public_key", {}).toString().equalsIgnoreCase (key.publicKeyHex))
            kept.add (item);
    kept.add (key.toJson());

    auto* object = new juce::DynamicObject();
    object->setProperty ("keys", kept);
    return writeJson ("trust.json", juce::var (object));
}

// The line is built before locking, so the lock is held only for the append of one compact JSON
// array: the tool name, then each argument.
void StandInState::recordCall (const juce::String& toolName, const juce::StringArray& arguments) const
{
    juce::StringArray line (toolName);
    line.addArray (arguments);

    FolderLock lock (rootFolder);
    rootFolder.getChildFile ("calls.log").appendText (juce::JSON::toString (stringsToVar (line), true) + "\n",
                                                      false, false, "\n");
}

// Parses each non-blank line on its own, giving one entry per run in the order they were logged.
juce::Array<juce::StringArray> StandInState::calls() const
{
    juce::Array<juce::StringArray> all;
    juce::StringArray lines;
    lines.addLines (Utf8::readFile (rootFolder.getChildFile ("calls.log")));
    for (const auto& line : lines)
        if (line.isNotEmpty())
            all.add (varToStrings (juce::JSON::parse (line)));
    return all;
}

// Deleting under the lock means a concurrent recordCall appends either before the delete or to a
// fresh file.
void StandInState::clearCalls() const
{
    FolderLock lock (rootFolder);
    rootFolder.getChildFile ("calls.log").deleteFile();
}

bool StandInState::cancelsAdminPrompt() const { return switchFile ("cancel-admin-prompt").exists(); }
void StandInState::setCancelsAdminPrompt (bool cancel) const { setSwitch ("cancel-admin-prompt", cancel); }

bool StandInState::holdsAdminPrompt() const { return switchFile ("hold-admin-prompt").exists(); }
void StandInState::setHoldsAdminPrompt (bool hold) const { setSwitch ("hold-admin-prompt", hold); }

// A switch is on while its file exists; turning one on creates an empty file, and File::create
// also makes the switches folder when needed.
void StandInState::setSwitch (const char* name, bool on) const
{
    const auto file = switchFile (name);
    if (on)
        file.create();
    else
        file.deleteFile();
}

// Whitespace around the number is trimmed, and 0 or text that is no number reads as no code.
// Example: " 3\n" gives 3, "abc" gives nullopt.
std::optional<int> StandInState::installerExitCode() const
{
    const auto file = switchFile ("installer-exit-code");
    if (! file.existsAsFile())
        return std::nullopt;
    const auto code = Utf8::readFile (file).trim().getIntValue();
    return code != 0 ? std::optional<int> (code) : std::nullopt;
}

// Creates the switches folder first so the write has a place to land; setting 0 writes a file that
// installerExitCode reads back as no code.
void StandInState::setInstallerExitCode (std::optional<int> code) const
{
    const auto file = switchFile ("installer-exit-code");
    if (code)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (juce::String (*code));
    }
    else
    {
        file.deleteFile();
    }
}

} // namespace vsk::standin
