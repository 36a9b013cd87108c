#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// A timing hook for the benchmark, off unless the environment variable VESK_PAINT_TRACE names
// a file: then the first paint of each named moment appends "<moment> <microseconds since the
// epoch>" to it, a clock another process can compare with its own. Switched off it costs one
// test of a flag, so it may sit in paint code. Message thread only.
class PaintTrace
{
public:
    static bool enabled();

    // `count`, when given, becomes part of the moment's name ("products 200").
    static void once (const char* moment, int count = -1);
};

} // namespace vsk
