/*
 * Checks bracket depth in one pass before juce::JSON::parse is called, and returns a void value,
 * the same as non-JSON text, for any text that nests past the limit. The logging overload also
 * writes one warning naming what was refused.
 */
#include "BoundedJson.h"

namespace vsk
{

bool BoundedJson::nestsTooDeeply (const juce::String& text, int limit)
{
    int depth = 0;
    juce::juce_wchar quote = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string.
            if (c == '\\' && ! p.isEmpty())
                p.getAndAdvance();
            else if (c == quote)
                quote = 0;
            continue;
        }

        if (c == '"' || c == '\'')
            quote = c;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return true;
        else if (c == ']' || c == '}')
            --depth; // a stray closer ends the parse anyway; nothing after it is read
    }
    return false;
}

juce::var BoundedJson::parse (const juce::String& text)
{
    return nestsTooDeeply (text) ? juce::var() : juce::JSON::parse (text);
}

juce::var BoundedJson::parse (const juce::String& text, Log& log, const juce::String& category,
                              const juce::String& what, int limit)
{
    if (! nestsTooDeeply (text, limit))
        return juce::JSON::parse (text);

    log.write (Log::Level::Warn, category,
               what + " refused: JSON nested deeper than " + juce::String (limit) + " levels");
    return {};
}

} // namespace vsk
