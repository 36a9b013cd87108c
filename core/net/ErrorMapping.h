#pragma once

#include "ApiClient.h"

namespace vsk
{

// A failed request must end in a sentence a customer can act on, never in a stack trace, a
// status number or the server's internals. Our own wording is preferred; the server's text is
// passed on only as a last resort and only when it looks written for people.
class ErrorMapping
{
public:
    static const juce::String badCredentials;
    static const juce::String sessionExpired;
    static const juce::String downloadFailed;

    // Our wording for one of the vendor's error codes (compared case for case); empty for codes
    // we have no wording for.
    static juce::String messageForCode (const juce::String& code);

    // The text to show for a failed request; never empty.
    static juce::String customerMessage (const ApiError& error);

    ErrorMapping() = delete;
};

} // namespace vsk
