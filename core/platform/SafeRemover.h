#pragma once

#include "RemovalGuard.h"

namespace vsk
{

// Removes product files in a way that no link can redirect, also one swapped in by another
// process after the guard looked. It walks from "/" down to the entry one folder at a time by
// descriptors, refusing to step through a link, and then removes the entry and everything below
// it relative to those descriptors: a folder swapped for a link afterwards cannot move a step
// that has already been taken, and the link met instead is removed itself, never followed.
//
// Runs with administrator rights inside vsk-remove (tools/remover), so it trusts nothing it has
// not just opened. Not a general "rm -rf": only what the guard allows at this moment.
class SafeRemover
{
public:
    struct Removal
    {
        bool gone = false;   // removed now, or nothing was there
        juce::String reason; // when not gone: why it is still there
    };

    // Entries are absolute paths; "~" forms are the caller's to expand.
    static Removal remove (const RemovalGuard& guard, const juce::String& entry);
};

} // namespace vsk
