#include "PaintTrace.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>
#include <set>

namespace vsk
{

namespace
{
const juce::File& traceFile()
{
    static const juce::File file = []
    {
        const auto* path = std::getenv ("VESK_PAINT_TRACE");
        return path != nullptr && juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }();
    return file;
}
} // namespace

bool PaintTrace::enabled()
{
    return traceFile() != juce::File();
}

void PaintTrace::once (const char* moment, int count)
{
    if (! enabled())
        return;
    JUCE_ASSERT_MESSAGE_THREAD;

    static std::set<juce::String> seen;
    const auto name = count < 0 ? juce::String (moment) : juce::String (moment) + " " + juce::String (count);
    if (! seen.insert (name).second)
        return;

    const auto micros = std::chrono::duration_cast<std::chrono::microseconds> (
                            std::chrono::system_clock::now().time_since_epoch()).count();
    traceFile().appendText (name + " " + juce::String ((juce::int64) micros) + "\n", false, false, "\n");
}

} // namespace vsk
