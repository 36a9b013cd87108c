/*
 * Reads scheme, host and port from a URL's text by hand. An authority containing anything outside
 * lower-case letters, digits, '.', '-', ':' and brackets yields no origin. Two addresses count as
 * the same only when both parse and all three parts match.
 */
#include "UrlOrigin.h"

namespace vsk
{

juce::String UrlOrigin::authorityOf (const juce::String& url)
{
    if (! url.contains ("://"))
        return {};
    auto authority = url.fromFirstOccurrenceOf ("://", false, false);
    if (const int end = authority.indexOfAnyOf ("/?#"); end >= 0)
        authority = authority.substring (0, end);
    return authority;
}

std::optional<UrlOrigin> UrlOrigin::of (const juce::String& url)
{
    UrlOrigin origin;
    // Without "://", the whole text becomes the scheme and fails the http/https check.
    origin.scheme = url.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
    if (origin.scheme != "http" && origin.scheme != "https")
        return std::nullopt;

    const auto authority = authorityOf (url).toLowerCase();
    // Characters such as '@', '%', '\' and blanks are outside the allowed set, so user
    // information, escapes and spaces reject the URL.
    if (authority.isEmpty() || ! authority.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789.-:[]"))
        return std::nullopt;

    juce::String port;
    if (authority.startsWithChar ('['))
    {
        if (! authority.contains ("]"))
            return std::nullopt;
        // "[::1]:8443" gives host "::1" and port "8443"; anything after "]" other than ":port" is
        // rejected.
        origin.host = authority.substring (1).upToFirstOccurrenceOf ("]", false, false);
        const auto rest = authority.fromFirstOccurrenceOf ("]", false, false);
        if (rest.isNotEmpty() && ! rest.startsWithChar (':'))
            return std::nullopt;
        port = rest.substring (1);
    }
    else
    {
        // More than one colon without brackets, as in a bare IPv6 address, is rejected.
        if (authority.containsAnyOf ("[]") || authority.indexOfChar (':') != authority.lastIndexOfChar (':'))
            return std::nullopt;
        origin.host = authority.upToFirstOccurrenceOf (":", false, false);
        port = authority.fromFirstOccurrenceOf (":", false, false);
    }

    if (origin.host.isEmpty() || ! port.containsOnly ("0123456789") || port.length() > 5)
        return std::nullopt;
    origin.port = port.isEmpty() ? (origin.scheme == "https" ? 443 : 80) : port.getIntValue();
    return origin;
}

bool UrlOrigin::same (const juce::String& url, const juce::String& base)
{
    const auto a = of (url);
    const auto b = of (base);
    return a.has_value() && b.has_value() && *a == *b;
}

} // namespace vsk
