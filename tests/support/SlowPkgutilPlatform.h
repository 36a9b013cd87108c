#pragma once

#include "MacPlatform.h"
#include "SystemTools.h"

#include <atomic>

namespace vsk::test
{

// While it exists, platform() is the native platform with a pkgutil that takes `delayMs` longer
// for every run, as a busy receipt database makes the real one: a shell waits, then becomes the
// stand-in. Counts the receipt queries ("--pkg-info") it was asked to start.
class SlowPkgutilPlatform : public MacPlatform
{
public:
    explicit SlowPkgutilPlatform (int delayMs) : delay (juce::String (delayMs / 1000.0, 3))
    {
        substitutePlatform (this);
    }

    ~SlowPkgutilPlatform() override { substitutePlatform (nullptr); }

    int queriesStarted() const { return queries; }

    ProcessResult runAndWait (const juce::StringArray& command, int timeoutMs) override
    {
        if (command[0] != SystemTools::paths().pkgutil)
            return MacPlatform::runAndWait (command, timeoutMs);

        if (command[1] == "--pkg-info")
            ++queries;

        juce::StringArray slow { "/bin/sh", "-c", "sleep " + delay + "; exec \"$0\" \"$@\"" };
        slow.addArray (command);
        return MacPlatform::runAndWait (slow, timeoutMs);
    }

private:
    juce::String delay; // seconds, as sleep takes them
    std::atomic<int> queries { 0 };

    JUCE_DECLARE_NON_COPYABLE (SlowPkgutilPlatform)
};

} // namespace vsk::test
