#pragma once

#include "BoundedJson.h"

#include <juce_core/juce_core.h>

namespace vsk
{

// One request to the vendor's API as it arrived on the wire, in the terms the vendor model
// answers (method, raw target, headers, body text).
struct VendorRequest
{
    juce::String method;
    juce::String path;             // path with query, exactly as sent (escapes kept)
    juce::StringPairArray headers; // names compared without regard to case
    juce::String body;

    juce::String pathWithoutQuery() const { return path.upToFirstOccurrenceOf ("?", false, false); }
    juce::String header (const juce::String& name) const { return headers.getValue (name, {}); }
    bool hasHeader (const juce::String& name) const { return headers.containsKey (name); }
    // A body nested deeper than any request of the API reads as no JSON at all: JUCE's parser
    // would recurse once per bracket on a worker's stack.
    juce::var json() const { return BoundedJson::parse (body); }

    // The first value of a query parameter, unescaped; empty when absent.
    juce::String queryParameter (const juce::String& name) const
    {
        const auto query = path.fromFirstOccurrenceOf ("?", false, false);
        for (const auto& pair : juce::StringArray::fromTokens (query, "&", ""))
            if (pair.upToFirstOccurrenceOf ("=", false, false) == name)
                return juce::URL::removeEscapeChars (pair.fromFirstOccurrenceOf ("=", false, false));
        return {};
    }
};

} // namespace vsk
