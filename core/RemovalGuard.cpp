#include "RemovalGuard.h"

#include <climits>
#include <cstdlib>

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
    };

    // The path with every link resolved, or empty when it does not exist or cannot be read.
    juce::String realPathOf (const juce::String& path)
    {
        if (path.isEmpty())
            return {};
        char resolved[PATH_MAX];
        if (::realpath (path.toRawUTF8(), resolved) == nullptr)
            return {};
        return juce::String::fromUTF8 (resolved);
    }

    juce::String childOf (const juce::String& base, const juce::String& relative)
    {
        return base == "/" ? "/" + relative : base + "/" + relative;
    }
} // namespace

RemovalGuard::RemovalGuard (const juce::String& systemBase, const juce::String& homeBase)
    : home (realPathOf (homeBase))
{
    for (const auto& base : { realPathOf (systemBase), home })
        if (base.isNotEmpty())
            for (const auto* folder : ownedFolders)
                roots.addIfNotAlreadyThere (childOf (base, folder));
}

RemovalGuard RemovalGuard::forThisComputer()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
   #if defined(__APPLE__)
    return RemovalGuard ("/", home);
   #else
    // The stand-ins install below their state folder's "volume"; outside it they touch nothing.
    const auto standInRoot = juce::SystemStats::getEnvironmentVariable ("VESK_STANDIN_ROOT", {});
    const bool usable = standInRoot.startsWithChar ('/');
    return RemovalGuard (usable ? childOf (standInRoot, "volume") : juce::String(), home);
   #endif
}

RemovalGuard::Verdict RemovalGuard::check (const juce::String& entry) const
{
    const auto refuse = [] (const juce::String& reason) { return Verdict { false, false, {}, reason }; };

    auto text = entry;
    if (text == "~" || text.startsWith ("~/"))
    {
        if (home.isEmpty())
            return refuse ("no home folder");
        text = home + text.substring (1);
    }
    if (! text.startsWithChar ('/'))
        return refuse ("not an absolute path");

    auto parts = juce::StringArray::fromTokens (text, "/", "");
    parts.removeEmptyStrings (false);
    if (parts.contains (".") || parts.contains (".."))
        return refuse ("holds a \".\" or \"..\" part");

    const auto path = "/" + parts.joinIntoString ("/");

    if (roots.contains (path))
        return refuse ("is a shared folder itself");

    bool inside = false;
    for (const auto& root : roots)
        inside = inside || path.startsWith (root + "/");
    if (! inside)
        return refuse ("outside the folders a product may own");

    // Every folder on the way must be what its text says: a link among them would make the
    // removal land somewhere else.
    const auto parent = path.upToLastOccurrenceOf ("/", false, false);
    const auto realParent = realPathOf (parent);
    if (realParent.isEmpty())
        return { false, true, {}, "its folder does not exist" };
    if (realParent != parent)
        return refuse ("its folder is reached through a link");

    return { true, false, path, {} };
}

} // namespace vsk
