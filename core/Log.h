#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// The application's one log: a UTF-8 file of one line per event, written from every thread,
// masked for secrets before anything reaches the disk, rotated at 2 MiB into two older
// copies, and exportable for support. One recursive lock serialises writing, rotation and
// export, so lines never interleave and an export never sees a half-written line.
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

    Log (const juce::File& directory, const juce::String& fileName);
    ~Log();

    void write (Level level, const juce::String& category, const juce::String& message);

    static juce::String redact (const juce::String& text);

    void rotateIfNeeded();

    bool exportTo (const juce::File& destination, juce::String& error) const;

    static juce::String levelName (Level level);

private:
    juce::File olderCopy (int number) const;

    juce::File directory;
    juce::File file;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (Log)
};

} // namespace vsk
