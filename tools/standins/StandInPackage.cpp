/*
 * Turns the in-memory package description into a zip archive and back, and builds a description
 * from a folder tree on disk. write lays each component's files under its payload prefix, adds the
 * description, signs the name-and-digest listing from signedMessage, and stores every entry with
 * one fixed timestamp. read reverses this while checking each entry name and the description,
 * requires every payload entry to fall under a component's prefix, and verifies the signature over
 * the same listing. Both sides keep the entries in a std::map keyed by name, so the signed message
 * lists them in sorted name order however the archive itself is ordered.
 */
#include "StandInPackage.h"

#include "Utf8.h"

#include <juce_cryptography/juce_cryptography.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vsk::standin
{

namespace
{
    // Written into the description and as the first line of the signed message; read refuses a
    // description that gives any other format text.
    const char* const formatName = "vesk-standin-package/1";
    const char* const descriptionEntry = "Distribution.json";
    const char* const signatureEntry = "Signature.json";
    const char* const payloadFolder = "payload/";

    bool hasControlCharacters (const juce::String& text)
    {
        // Code points below 0x20 and DEL count; such text is refused in paths, component ids and
        // versions.
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 0x20 || *p == 0x7f)
                return true;
        return false;
    }

    juce::String payloadPrefix (int index)
    {
        // Component 0 gets "payload/0/", component 1 "payload/1/", and so on; read takes each
        // prefix from the description item instead of calling this.
        return payloadFolder + juce::String (index) + "/";
    }

    // The bytes the signature covers: every entry but the signature, by name, with its digest.
    juce::MemoryBlock signedMessage (const std::map<juce::String, juce::MemoryBlock>& entries)
    {
        // The message is the format line, then each entry's name and hex SHA-256 on separate
        // lines, in the map's name order. The signature entry is skipped so the signature never
        // covers itself; write calls this before adding that entry and read after, and both get
        // the same bytes.
        juce::MemoryOutputStream out;
        out << formatName << "\n";
        for (const auto& [name, content] : entries)
            if (name != signatureEntry)
                out << name << "\n" << juce::SHA256 (content).toHexString() << "\n";
        return out.getMemoryBlock();
    }

    juce::MemoryBlock fromHex (const juce::String& hex)
    {
        juce::MemoryBlock block;
        // Malformed text yields an empty block, which verify rejects as an empty signature, so the
        // package reads as invalid rather than failing to read.
        if (hex.length() % 2 == 0 && hex.containsOnly ("0123456789abcdefABCDEF"))
            block.loadFromHexString (hex);
        return block;
    }

    juce::String relativeLocation (const juce::String& location)
    {
        // Only leading slashes go; read trims a trailing one itself before the safe-path check.
        return location.trimCharactersAtStart ("/");
    }

    // A JSON entry of the archive; the bytes are the package's, whoever made it.
    juce::var parseEntry (const juce::MemoryBlock& content)
    {
        // A parse failure gives a void var whose properties read as empty, so a malformed
        // description fails the format check and a malformed signature entry leaves an empty key
        // and an invalid signature.
        return juce::JSON::parse (Utf8::decode (static_cast<const char*> (content.getData()), content.getSize()));
    }

    // Deeper than any payload: past it, links lead round in a loop.
    constexpr int maxFolderDepth = 64;

    // Every file below the folder (through links, as a builder reads what they name), at its
    // path below it. Listed by the names' bytes: JUCE's own listing reads a name that is no valid
    // UTF-8 past its end, and such a name cannot become an entry, so it stops the build.
    bool collectFiles (const std::string& folder, const juce::String& below, int depth, juce::Array<PackageFile>& files,
                       juce::String& error)
    {
        // Each folder level adds one to depth; because stat follows links, a link back to an
        // ancestor would otherwise recurse without end.
        if (depth > maxFolderDepth)
        {
            error = "folders nested too deep (a loop of links?): " + Utf8::decode (folder);
            return false;
        }
        const auto names = Utf8::namesIn (juce::File (Utf8::decode (folder)));
        if (! names)
        {
            error = "cannot read " + Utf8::decode (folder);
            return false;
        }

        for (const auto& name : *names)
        {
            const auto path = folder + "/" + name;
            // One name whose bytes are not valid UTF-8 stops the whole build, with an error that
            // names its path.
            if (! Utf8::isValid (name.data(), name.size()))
            {
                error = "a name that is no valid UTF-8: " + Utf8::decode (path);
                return false;
            }
            const auto relative = below + Utf8::decode (name);
            struct stat info {};
            // stat follows links, so a link to a folder is walked as a folder and a link to a file
            // is read as that file; a name stat cannot resolve falls to the file branch, where the
            // failed read reports it.
            if (::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode))
            {
                if (! collectFiles (path, relative + "/", depth + 1, files, error))
                    return false;
                continue;
            }
            PackageFile file;
            file.path = relative;
            if (! juce::File (Utf8::decode (path)).loadFileAsData (file.content))
            {
                error = "cannot read " + Utf8::decode (path);
                return false;
            }
            files.add (std::move (file));
        }
        return true;
    }
} // namespace

bool StandInPackage::isSafeRelativePath (const juce::String& path)
{
    // Empty text, a leading slash and control characters are refused first; splitting on "/" keeps
    // empty tokens, so "a//b", "a/", "a/./b" and "../x" all fail while "Foo.vst3/Contents" passes.
    if (path.isEmpty() || path.startsWithChar ('/') || hasControlCharacters (path))
        return false;
    for (const auto& part : juce::StringArray::fromTokens (path, "/", ""))
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    return true;
}

bool StandInPackage::write (const juce::File& destination, const SigningKey* key, juce::String& error) const
{
    std::map<juce::String, juce::MemoryBlock> entries;
    juce::Array<juce::var> componentList;

    // The index i fixes both the payload prefix stored in the component's description item and the
    // entry names of its files, so the two always agree.
    for (int i = 0; i < components.size(); ++i)
    {
        const auto& component = components.getReference (i);
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", component.id);
        object->setProperty ("version", component.version);
        object->setProperty ("location", component.location);
        object->setProperty ("payload", payloadPrefix (i));
        componentList.add (juce::var (object));

        for (const auto& file : component.files)
        {
            // One unsafe file path aborts the whole write before anything reaches the destination.
            if (! isSafeRelativePath (file.path))
            {
                error = "unsafe payload path: " + file.path;
                return false;
            }
            // Two files with the same path in one component land on the same map key, and the
            // later content replaces the earlier.
            entries[payloadPrefix (i) + file.path] = file.content;
        }
    }

    auto* description = new juce::DynamicObject();
    description->setProperty ("format", formatName);
    description->setProperty ("title", title);
    description->setProperty ("components", componentList);
    const auto descriptionText = juce::JSON::toString (juce::var (description));
    entries[descriptionEntry] = juce::MemoryBlock (descriptionText.toRawUTF8(), descriptionText.getNumBytesAsUTF8());

    // A null or invalid key leaves out Signature.json, giving the unsigned package that read
    // reports as Signature::none. The signature covers the entries present at this point: the
    // payload files and the description.
    if (key != nullptr && key->isValid())
    {
        auto* signature = new juce::DynamicObject();
        const auto signatureBytes = key->sign (signedMessage (entries));
        signature->setProperty ("public_key", key->publicKeyHex());
        signature->setProperty ("signature", juce::String::toHexString (signatureBytes.getData(), (int) signatureBytes.getSize(), 0));
        const auto text = juce::JSON::toString (juce::var (signature));
        entries[signatureEntry] = juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    juce::ZipFile::Builder builder;
    // Every entry gets this same timestamp, so the stored times never depend on when the package
    // was written.
    const juce::Time fixedTime (2024, 0, 1, 0, 0, 0, 0, false);
    for (const auto& [name, content] : entries)
        builder.addEntry (new juce::MemoryInputStream (content, true), 6, name, fixedTime);

    // FileOutputStream appends to an existing file, so any older file is removed first.
    destination.deleteFile();
    juce::FileOutputStream out (destination);
    if (! out.openedOk() || ! builder.writeToStream (out, nullptr))
    {
        error = "cannot write " + destination.getFullPathName();
        return false;
    }
    out.flush();
    return out.getStatus().wasOk();
}

std::optional<StandInPackage> StandInPackage::read (const juce::File& file, juce::String& error)
{
    if (! file.existsAsFile())
    {
        error = "no such file";
        return std::nullopt;
    }

    juce::ZipFile zip (file);
    std::map<juce::String, juce::MemoryBlock> entries;
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto name = zip.getEntry (i)->filename;
        // JUCE keeps a name's bytes as the archive spells them; only valid UTF-8 is text.
        if (! Utf8::isValid (name.toRawUTF8()))
        {
            error = "bad or repeated entry name in the archive";
            return std::nullopt;
        }
        // A name ending in "/" is skipped before the safe-path check, which would refuse its empty
        // last part.
        if (name.endsWithChar ('/'))
            continue; // folder entries carry nothing
        // A name already in the map means the archive repeats it; refusing it keeps two entries
        // from competing for one place in the signed listing.
        if (! isSafeRelativePath (name) || entries.count (name) != 0)
        {
            error = "bad or repeated entry name in the archive";
            return std::nullopt;
        }
        std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
        juce::MemoryBlock content;
        // A stream that yields a byte count other than the header's uncompressed size counts as
        // unreadable, so a truncated entry is refused.
        if (stream == nullptr
            || (juce::int64) stream->readIntoMemoryBlock (content) != zip.getEntry (i)->uncompressedSize)
        {
            error = "unreadable entry " + name;
            return std::nullopt;
        }
        entries[name] = std::move (content);
    }

    const auto descriptionIt = entries.find (descriptionEntry);
    if (descriptionIt == entries.end())
    {
        error = "not a package (no " + juce::String (descriptionEntry) + ")";
        return std::nullopt;
    }

    const auto description = parseEntry (descriptionIt->second);
    if (description.getProperty ("format", {}).toString() != formatName)
    {
        error = "unknown package format";
        return std::nullopt;
    }

    StandInPackage package;
    package.title = description.getProperty ("title", {}).toString();

    // Maps each component's payload prefix to its index in package.components; a repeated prefix
    // is refused, so no two components claim the same entries.
    std::map<juce::String, int> componentOfPrefix;
    const auto components = description.getProperty ("components", {}); // held while its array is walked
    if (const auto* list = components.getArray())
    {
        for (const auto& item : *list)
        {
            PackageComponent component;
            component.id = item.getProperty ("id", {}).toString();
            component.version = item.getProperty ("version", {}).toString();
            component.location = item.getProperty ("location", {}).toString();
            const auto prefix = item.getProperty ("payload", {}).toString();

            const auto location = relativeLocation (component.location);
            // The location may be empty; otherwise, with leading slashes stripped and a trailing
            // one trimmed, it must be a safe relative path. The prefix must start with "payload/"
            // and end with "/". The stored location and version keep their text as written.
            if (component.id.isEmpty() || hasControlCharacters (component.id) || hasControlCharacters (component.version)
                || (location.isNotEmpty() && ! isSafeRelativePath (location.trimCharactersAtEnd ("/")))
                || ! prefix.startsWith (payloadFolder) || ! prefix.endsWithChar ('/') || componentOfPrefix.count (prefix) != 0)
            {
                error = "bad component description";
                return std::nullopt;
            }
            // The index is taken before the add, so it equals the new component's position.
            componentOfPrefix[prefix] = package.components.size();
            package.components.add (component);
        }
    }
    if (package.components.isEmpty())
    {
        error = "the package holds no component";
        return std::nullopt;
    }

    // Every entry other than the two JSON files must start with some component's prefix and carry
    // at least one more character; that remainder becomes the file's path.
    for (const auto& [name, content] : entries)
    {
        if (name == descriptionEntry || name == signatureEntry)
            continue;
        bool placed = false;
        for (const auto& [prefix, index] : componentOfPrefix)
        {
            if (name.startsWith (prefix) && name.length() > prefix.length())
            {
                package.components.getReference (index).files.add ({ name.substring (prefix.length()), content });
                placed = true;
                break;
            }
        }
        // A stray entry fails the read even when the signature over it verifies.
        if (! placed)
        {
            error = "entry outside every payload: " + name;
            return std::nullopt;
        }
    }

    const auto signatureIt = entries.find (signatureEntry);
    // Without a signature entry, Signature::none and an empty key remain. Verification runs over
    // the signedMessage of the entries as read, so a changed, added or removed entry makes it
    // invalid.
    if (signatureIt != entries.end())
    {
        const auto signature = parseEntry (signatureIt->second);
        package.signerPublicKeyHex = signature.getProperty ("public_key", {}).toString();
        const auto signatureBytes = fromHex (signature.getProperty ("signature", {}).toString());
        package.signature = SigningKey::verify (package.signerPublicKeyHex, signedMessage (entries), signatureBytes)
                                ? Signature::valid
                                : Signature::invalid;
    }
    return package;
}

std::optional<StandInPackage> StandInPackage::fromFolder (const juce::File& folder, juce::String& error)
{
    // A missing or malformed package.json leaves no components array, which ends in the "no
    // components" error.
    const auto description = juce::JSON::parse (Utf8::readFile (folder.getChildFile ("package.json")));
    const auto components = description.getProperty ("components", {}); // held while its array is walked
    const auto* list = components.getArray();
    if (list == nullptr || list->isEmpty())
    {
        error = "no components in " + folder.getChildFile ("package.json").getFullPathName();
        return std::nullopt;
    }

    StandInPackage package;
    package.title = description.getProperty ("title", {}).toString();
    for (const auto& item : *list)
    {
        PackageComponent component;
        component.id = item.getProperty ("id", {}).toString();
        component.version = item.getProperty ("version", {}).toString();
        component.location = item.getProperty ("location", {}).toString();

        const auto rootText = item.getProperty ("root", {}).toString();
        const auto root = folder.getChildFile (rootText);
        // rootText must be a safe relative path, so a root cannot reach above the folder, and it
        // must exist as a folder; the component's location is not checked here.
        if (component.id.isEmpty() || ! isSafeRelativePath (rootText) || ! root.isDirectory())
        {
            error = "component \"" + component.id + "\" needs an id and a root sub-folder";
            return std::nullopt;
        }

        // The walk starts at depth 0 with an empty prefix, so file paths are relative to the root;
        // a failure keeps collectFiles' error text.
        if (! collectFiles (root.getFullPathName().toStdString(), {}, 0, component.files, error))
            return std::nullopt;
        package.components.add (std::move (component));
    }
    return package;
}

} // namespace vsk::standin
