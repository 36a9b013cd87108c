#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// The last word on what a removal with administrator rights may delete. The paths come from the
// vendor's manifests and from package receipts, so they are only as trustworthy as the server
// and the packages, and the shell that removes them reads "//usr", "a/../.." or a path through a
// link differently from how its text looks. A path passes only when it lies strictly inside one
// of the folders where plug-ins and the vendor's own files live, written plainly (repeated
// slashes folded, no "." or ".." part), and its folder is reached without following any link.
// The last part may be a link: removing it removes the link, never what it points to.
//
// A check is only true at the moment it is made: another process of the same user can swap a
// folder on the way for a link afterwards. SafeRemover repeats it, by descriptors, at the moment
// of removal.
class RemovalGuard
{
public:
    struct Verdict
    {
        bool allowed = false;
        bool absent = false; // refused only because its folder provably does not exist: nothing to remove
        juce::String path;   // when allowed: the folded full path, the one to remove
        juce::String reason; // when refused: why, for the log
        juce::String folder; // when allowed: the folder of the table it lies in, spelt as the table spells it
    };

    // How names are compared with the table: as the volume under each base compares them, or
    // fixed either way (for tests, which cannot make a volume of the other kind).
    enum class Case
    {
        asTheVolume,
        sensitive,
        insensitive
    };

    // The same folders below the system's base ("/" on macOS) and below the user's home folder.
    // Either base may be empty (no folders there); both are taken through their real paths.
    RemovalGuard (const juce::String& systemBase, const juce::String& homeBase, Case names = Case::asTheVolume);

    // This computer: "/" and the home folder on macOS; elsewhere the stand-in tools' volume
    // (inside VESK_STANDIN_ROOT) and the home folder.
    static RemovalGuard forThisComputer();
    // The same with the home folder given: a process with administrator rights may not have the
    // user's own in its environment.
    static RemovalGuard forThisComputer (const juce::String& homeFolder);

    // Whether the volume holding the folder tells "A" from "a". Only macOS has volumes that do
    // not; anything it cannot find out counts as case-sensitive, the stricter reading.
    static bool volumeIsCaseSensitive (const juce::String& folder);

    // Entries may start with "~" for the home folder.
    Verdict check (const juce::String& entry) const;

    // Whether the system says that nothing, not even a dangling link, is at the entry. A refused
    // entry leaves nothing behind only then: one that could not be looked at (too long, no
    // access, a loop of links) or that names no place (relative, empty, "~" without a home
    // folder) may still hold files, so it counts as left in place.
    bool provablyAbsent (const juce::String& entry) const;

    const juce::StringArray& folders() const { return roots; }

private:
    static bool isHomeForm (const juce::String& entry);
    juce::String expanded (const juce::String& entry) const;

    juce::String home;
    juce::StringArray roots;
    juce::Array<bool> rootIsCaseSensitive; // one per folder of roots
};

} // namespace vsk
