#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace vsk::Utf8
{

// Bytes that ought to be UTF-8 but come from outside: what a child process printed (an
// installer may print Latin-1, or be cut off inside a character), a name read from the disk.
// juce::String keeps such bytes as they are, and its character pointer then steps by what a
// lead byte promises, past the end of the text when the sequence was cut short. Decoded here
// instead, every broken sequence becomes U+FFFD and nothing past `size` is ever read.

constexpr juce::juce_wchar replacementCharacter = 0xfffd;

// The character that starts at bytes[i], moving i past it. A sequence that is cut short,
// overlong, a surrogate or out of range gives U+FFFD for its longest valid start, so the next
// character is read from where it begins; `replaced` is then set.
juce::juce_wchar decodeOne (const unsigned char* bytes, size_t size, size_t& i, bool& replaced);

// The whole text, always valid: juce::String's own walks stay inside it.
juce::String decode (const char* bytes, size_t size);

} // namespace vsk::Utf8
