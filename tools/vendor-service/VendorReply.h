#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// One answer of the vendor's API, before it goes on the wire.
struct VendorReply
{
    int status = 200;
    juce::String body;                       // sent as is
    juce::MemoryBlock bytes;                 // sent instead of body when not empty (package files)
    juce::String contentType = "application/json";
    juce::StringPairArray headers { false }; // extra headers, names as written (e.g. X-Request-Id)

    static VendorReply json (int status, const juce::var& body);
    static VendorReply text (int status, const juce::String& body);
    // {"error": {"code": ..., "message": ...}}, the vendor's error record.
    static VendorReply error (int status, const juce::String& code, const juce::String& message);
    // {"detail": [{"loc": field, "msg": "field required"}]} with status 422, the vendor's
    // answer to a request that lacks a field.
    static VendorReply missingField (const juce::String& field);

    VendorReply withHeader (const juce::String& name, const juce::String& value) const;
};

} // namespace vsk
