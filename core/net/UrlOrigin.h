#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace vsk
{

// Where an http or https address leads: scheme, host and port, read from its text. The session
// token may only travel to the API's own origin, and what counts is what the transfer library
// will connect to, so anything in the authority that libraries read differently (user
// information, percent escapes, backslashes, blanks) makes an address that has no origin here.
struct UrlOrigin
{
    juce::String scheme; // "http" or "https"
    juce::String host;   // lower case; an IPv6 address without its brackets
    int port = 0;        // the scheme's default when none is written

    // The part between "://" and the first "/", "?" or "#"; empty without "://".
    static juce::String authorityOf (const juce::String& url);

    static std::optional<UrlOrigin> of (const juce::String& url);

    // Whether url has an origin and it is the same as base's.
    static bool same (const juce::String& url, const juce::String& base);

    bool operator== (const UrlOrigin& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

} // namespace vsk
