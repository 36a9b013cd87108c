#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// Replaces a small file so that whatever happens (a full disk, a crash, a power cut) the file
// afterwards holds either its old content or the new one, complete. JUCE's own replacement
// ignores a failed write and moves a short temporary file over the good one anyway; losing
// settings.json that way costs the installation its client id.
//
// The new content goes to a temporary file beside the target, every write and the final size
// are checked, the data is forced to the disk, then the temporary file is renamed over the
// target and the folder forced to the disk too. Any failure removes the temporary file and
// leaves the target untouched.
class DurableFile
{
public:
    // Whose folder the target lies in decides how the temporary file is named.
    enum class Place
    {
        // A folder of this program's own: one fixed name, so a file left over by a crash is
        // simply replaced next time, never piling up.
        ours,
        // A file the user chose, among files of the user's: a name nobody has taken yet, made
        // with O_EXCL, so no file but our own is ever replaced or removed. What a crash leaves
        // there stays, since nothing can tell it from the user's files later.
        usersChoice
    };

    // "<name>.tmp" beside the target: the temporary file in a folder of ours.
    static juce::File temporaryFor (const juce::File& target);

    // Creates "<base>.<hex><suffix>" under a name nobody has taken yet, with O_EXCL and never
    // through a link, passing over names in use without touching them. Returns its descriptor
    // (writable, close-on-exec), or -1 with errno set; `path` holds the last name tried.
    static int createUnderFreshName (const juce::String& base, const juce::String& suffix, juce::String& path);

    // On failure returns false and says why in error; error is untouched on success.
    [[nodiscard]] static bool replace (const juce::File& target, const juce::MemoryBlock& data, juce::String& error,
                                       Place place = Place::ours);

    // The text as UTF-8 without byte-order mark, every line ending as CR LF: the form of the
    // JSON files this program keeps.
    [[nodiscard]] static bool replaceWithText (const juce::File& target, const juce::String& text, juce::String& error);

    DurableFile() = delete;
};

} // namespace vsk
