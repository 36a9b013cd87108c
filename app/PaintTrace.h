#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// A timing hook for the benchmark, off unless the environment variable VESK_PAINT_TRACE names
// a file: then the first time of each named moment (mostly a first paint) appends "<moment>
// <microseconds since the epoch>" to it, a clock another process can compare with its own.
// Switched off it costs one test of a flag, so it may sit in paint code. Message thread only.
//
// While it traces, it also watches how long the message thread goes without coming back to its
// queue, from the first moment until endWatchAfter() says: a timer that should tick every
// millisecond, and every gap between two ticks of at least minimumStallMs is kept. No callback
// can last longer than the gap it falls into. Where the system tells, the time that a loaded
// machine kept the message thread, or the timer's own thread, waiting for a CPU is taken off
// each gap first. The gaps are written only when the watch ends, so the watch does no file work
// while it measures: "stall <end, microseconds since the epoch> <length> <length before the
// waits were taken off>" (microseconds) for each, then "watch-end <microseconds since the
// epoch>".
class PaintTrace
{
public:
    static bool enabled();

    // `count`, when given, becomes part of the moment's name ("products 200").
    static void once (const char* moment, int count = -1);

    // Ends the watch `ms` from now, the first time it is called; later calls change nothing.
    static void endWatchAfter (int ms);

    static constexpr int minimumStallMs = 2;
};

} // namespace vsk
