#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// Replaces a small file so that whatever happens (a full disk, a crash, a power cut) the file
// afterwards holds either its old content or the new one, complete. JUCE's own replacement
// ignores a failed write and moves a short temporary file over the good one anyway; losing
// settings.json that way costs the installation its client id.
//
// The new content goes to one fixed temporary name beside the target (so a file left over by a
// crash is simply replaced next time, never piling up), every write and the final size are
// checked, the data is forced to the disk, then the temporary file is renamed over the target
// and the folder forced to the disk too. Any failure removes the temporary file and leaves the
// target untouched.
class DurableFile
{
public:
    // "<name>.tmp" beside the target.
    static juce::File temporaryFor (const juce::File& target);

    // On failure returns false and says why in error; error is untouched on success.
    [[nodiscard]] static bool replace (const juce::File& target, const juce::MemoryBlock& data, juce::String& error);

    // The text as UTF-8 without byte-order mark, every line ending as CR LF: the form of the
    // JSON files this program keeps.
    [[nodiscard]] static bool replaceWithText (const juce::File& target, const juce::String& text, juce::String& error);

    DurableFile() = delete;
};

} // namespace vsk
