#pragma once

#include "ApiClient.h"

namespace vsk
{

// Chooses the sentence a customer reads when a request to the vendor API failed. Fixed texts
// win; the server's own message is shown only when no fixed text applies and it reads like a
// sentence for people rather than technical output. Stateless apart from a table built once.
class ErrorMapping
{
public:
    static const juce::String badCredentials;
    static const juce::String sessionExpired;
    static const juce::String downloadFailed;

    // The fixed text for an error code exactly as the server sends it; empty when unknown.
    static juce::String messageForCode (const juce::String& code);

    // The text to show for a failed request; never empty.
    static juce::String customerMessage (const ApiError& error);

    ErrorMapping() = delete;
};

} // namespace vsk
