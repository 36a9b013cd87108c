#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// The file a customer sends to support, so it is written with that reader in mind: one line per
// event whatever thread it came from, nothing secret in it (masking happens here, as a last
// defence, even though callers never hand it a secret), and small enough to mail (three files
// of about 2 MiB at most). Writing must never disturb the program: when the disk refuses a line,
// the line is dropped. A single lock keeps lines whole and keeps rotation out of an export; a
// message is masked and cut before it, so a long one never holds up another thread's line.
class Log
{
public:
    enum class Level
    {
        Debug = 0,
        Info = 1,
        Warn = 2,
        Error = 3
    };

    static constexpr juce::int64 rotationThreshold = 2097152;

    // Characters of a message that reach the file, in their masked form; how many follow them is
    // said at the line's end. A secret that runs across the cut is masked whole.
    static constexpr int longestMessage = 4096;

    Log (const juce::File& directory, const juce::String& fileName);
    ~Log();

    void write (Level level, const juce::String& category, const juce::String& message);

    // The masking of every message (see LogRedactor); pure, callable from any thread.
    static juce::String redact (const juce::String& text);

    void rotateIfNeeded();

    // A zip archive replaces the chosen file whole, or leaves it as it was and says so; a link
    // in the chosen place is refused rather than followed.
    [[nodiscard]] bool exportTo (const juce::File& destination, juce::String& error) const;

    static juce::String levelName (Level level);

private:
    juce::File olderCopy (int number) const;

    juce::File directory;
    juce::File file;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (Log)
};

} // namespace vsk
