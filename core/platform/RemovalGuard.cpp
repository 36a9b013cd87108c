#include "RemovalGuard.h"

#include "Utf8.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    // Where products keep files, relative to "/" and to the home folder alike.
    const char* const ownedFolders[] = {
        "Library/Audio/Plug-Ins/Components",
        "Library/Audio/Plug-Ins/VST",
        "Library/Audio/Plug-Ins/VST3",
        "Library/Audio/Plug-Ins/CLAP",
        "Library/Application Support/Avid/Audio/Plug-Ins",
        "Library/Application Support/Vesk Audio",
        "Library/Documentation/Vesk Audio",
        "Library/Audio/Presets/Vesk Audio",
        "Applications/Vesk Audio",
    };

    // The path with every link resolved; empty when it cannot be, with the system's reason in
    // error when asked for. A real path that is no valid UTF-8 comes back decoded, and spelt
    // false when asked for: no text of ours names that place.
    juce::String realPathOf (const juce::String& path, int* error = nullptr, bool* spelt = nullptr)
    {
        if (path.isEmpty())
        {
            if (error != nullptr)
                *error = ENOENT;
            return {};
        }
        char resolved[PATH_MAX];
        if (::realpath (path.toRawUTF8(), resolved) == nullptr)
        {
            if (error != nullptr)
                *error = errno;
            return {};
        }
        if (spelt != nullptr)
            *spelt = Utf8::isValid (resolved);
        return Utf8::decode (resolved);
    }

    // The only answers that prove nothing can be at a path. Anything else (too long, no access,
    // a loop of links) means it could not be looked at, and whatever is there may still be.
    bool meansAbsent (int error)
    {
        return error == ENOENT || error == ENOTDIR;
    }

    // A base whose real path no text can spell has no folders: paths below a stand-in for it
    // would name other places, and their absence would prove nothing.
    juce::String realBase (const juce::String& path)
    {
        bool spelt = true;
        const auto real = realPathOf (path, nullptr, &spelt);
        return spelt ? real : juce::String();
    }

    juce::String childOf (const juce::String& base, const juce::String& relative)
    {
        return base == "/" ? "/" + relative : base + "/" + relative;
    }
} // namespace

RemovalGuard::RemovalGuard (const juce::String& systemBase, const juce::String& homeBase, Case names)
    : home (realBase (homeBase))
{
    for (const auto& base : { realBase (systemBase), home })
    {
        if (base.isEmpty())
            continue;
        const bool sensitive = names == Case::asTheVolume ? volumeIsCaseSensitive (base) : names == Case::sensitive;
        for (const auto* folder : ownedFolders)
        {
            const auto root = childOf (base, folder);
            if (! roots.contains (root))
            {
                roots.add (root);
                rootIsCaseSensitive.add (sensitive);
            }
        }
    }
}

RemovalGuard RemovalGuard::forThisComputer()
{
    return forThisComputer (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
}

RemovalGuard RemovalGuard::forThisComputer (const juce::String& homeFolder)
{
   #if defined(__APPLE__)
    return RemovalGuard ("/", homeFolder);
   #else
    // The stand-ins install below their state folder's "volume"; outside it they touch nothing.
    const auto standInRoot = Utf8::environmentValue ("VESK_STANDIN_ROOT");
    const bool usable = standInRoot.startsWithChar ('/');
    return RemovalGuard (usable ? childOf (standInRoot, "volume") : juce::String(), homeFolder);
   #endif
}

bool RemovalGuard::volumeIsCaseSensitive (const juce::String& folder)
{
   #if defined(__APPLE__)
    // 0 means the volume folds case (the usual APFS and HFS+ format); -1, not known.
    return ::pathconf (folder.toRawUTF8(), _PC_CASE_SENSITIVE) != 0;
   #else
    juce::ignoreUnused (folder);
    return true;
   #endif
}

RemovalGuard::Verdict RemovalGuard::check (const juce::String& entry) const
{
    const auto refuse = [] (const juce::String& reason) { return Verdict { false, false, {}, reason, {} }; };

    if (home.isEmpty() && isHomeForm (entry))
        return refuse ("no home folder");
    const auto text = expanded (entry);
    if (! text.startsWithChar ('/'))
        return refuse ("not an absolute path");

    auto parts = juce::StringArray::fromTokens (text, "/", "");
    parts.removeEmptyStrings (false);
    if (parts.contains (".") || parts.contains (".."))
        return refuse ("holds a \".\" or \"..\" part");

    const auto path = "/" + parts.joinIntoString ("/");

    // On a volume that folds case, "/library/audio/plug-ins/vst3" is the shared folder itself.
    juce::String folder;
    bool folderIsCaseSensitive = true;
    for (int i = 0; i < roots.size(); ++i)
    {
        const auto& root = roots[i];
        const bool sensitive = rootIsCaseSensitive[i];
        if (sensitive ? path == root : path.equalsIgnoreCase (root))
            return refuse ("is a shared folder itself");
        if (folder.isEmpty() && (sensitive ? path.startsWith (root + "/") : path.startsWithIgnoreCase (root + "/")))
        {
            folder = root;
            folderIsCaseSensitive = sensitive;
        }
    }
    if (folder.isEmpty())
        return refuse ("outside the folders a product may own");

    // Every folder on the way must be what its text says: a link among them would make the
    // removal land somewhere else.
    const auto parent = path.upToLastOccurrenceOf ("/", false, false);
    int error = 0;
    bool spelt = true;
    const auto realParent = realPathOf (parent, &error, &spelt);
    if (realParent.isEmpty())
    {
        if (meansAbsent (error))
            return { false, true, {}, "its folder does not exist", {} };
        return refuse ("its folder could not be checked: " + juce::String (std::strerror (error)));
    }
    // The text is valid UTF-8, so a real path that is not can only differ from it by a link.
    if (! spelt || (folderIsCaseSensitive ? realParent != parent : ! realParent.equalsIgnoreCase (parent)))
        return refuse ("its folder is reached through a link");

    return { true, false, path, {}, folder };
}

bool RemovalGuard::provablyAbsent (const juce::String& entry) const
{
    if (home.isEmpty() && isHomeForm (entry))
        return false;
    const auto path = expanded (entry);
    if (! path.startsWithChar ('/'))
        return false;
    struct stat info {};
    return ::lstat (path.toRawUTF8(), &info) != 0 && meansAbsent (errno);
}

bool RemovalGuard::isHomeForm (const juce::String& entry)
{
    return entry == "~" || entry.startsWith ("~/");
}

juce::String RemovalGuard::expanded (const juce::String& entry) const
{
    return isHomeForm (entry) && home.isNotEmpty() ? home + entry.substring (1) : entry;
}

} // namespace vsk
