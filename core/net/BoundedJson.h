#pragma once

#include "Log.h"

#include <juce_core/juce_core.h>

namespace vsk
{

// juce::JSON::parse descends one level of its own call stack per level of nesting, so a text
// made of nothing but opening brackets overflows the stack of whichever thread parses it: a
// worker's half-megabyte stack gives out after a few thousand levels. Every JSON text that comes
// from outside (API answers, settings.json, catalog.json) is looked at here first, and one that
// nests deeper than anything the system writes or the vendor sends is never handed to JUCE.
// A refused text counts as text that is not JSON.
class BoundedJson
{
public:
    static constexpr int maxDepth = 32;

    // Whether arrays and objects nest deeper than the limit. Brackets inside strings (either
    // quote, escapes honoured, as the JUCE parser reads them) do not count.
    static bool nestsTooDeeply (const juce::String& text, int limit = maxDepth);

    // juce::JSON::parse of the text, or a void value when it nests too deeply.
    static juce::var parse (const juce::String& text);

    // The same, writing a warning in the category that names what was refused. A file of our
    // own that wraps texts from outside in levels of its own allows for them in the limit.
    static juce::var parse (const juce::String& text, Log& log, const juce::String& category,
                            const juce::String& what, int limit = maxDepth);

    BoundedJson() = delete;
};

} // namespace vsk
