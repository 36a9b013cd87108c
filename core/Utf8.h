#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vsk::Utf8
{

// Bytes that ought to be UTF-8 but come from outside: what a child process printed (an
// installer may print Latin-1, or be cut off inside a character), a name read from the disk, a
// path from realpath, an argument, an environment value, a header. juce::String keeps such
// bytes as they are, and its character pointer then steps by what a lead byte promises, past
// the end of the text when the sequence was cut short. Worse, JUCE 7 counts "\xc0B" or an
// overlong "\xc0\x80" as the end of the text when it makes a String from a bare pointer
// (juce::String (CharPointer_UTF8), fromUTF8 without a length), and then copies every byte up
// to the real end into the block it sized by that count. Decoded here instead, every broken
// sequence becomes U+FFFD and nothing past `size` is ever read.

constexpr juce::juce_wchar replacementCharacter = 0xfffd;

// The character that starts at bytes[i], moving i past it. A sequence that is cut short,
// overlong, a surrogate or out of range gives U+FFFD for its longest valid start, so the next
// character is read from where it begins; `replaced` is then set.
juce::juce_wchar decodeOne (const unsigned char* bytes, size_t size, size_t& i, bool& replaced);

// The whole text, always valid: juce::String's own walks stay inside it.
juce::String decode (const char* bytes, size_t size);
// The same for bytes that end with a NUL (none for a null pointer), and for a std::string.
juce::String decode (const char* text);
juce::String decode (const std::string& bytes);

// Whether decode gives back exactly these bytes: no broken sequence and no NUL. A name or a
// path that fails this is one that no text can spell, so text never stands for it.
bool isValid (const char* bytes, size_t size);
bool isValid (const char* text);

// A file's content or an answer's body, decoded; a byte-order mark in front is no part of it.
juce::String decodeDocument (const void* data, size_t size);
// The file's content so; empty when it cannot be read.
juce::String readFile (const juce::File& file);

// An environment variable's value; `whenUnset` when it is not set, and also when its value is
// no valid UTF-8: every value we read names a place (a folder, an address), and one that text
// cannot spell would name another place.
juce::String environmentValue (const char* name, const juce::String& whenUnset = {});

// The names in a folder as the disk spells them, "." and ".." left out. JUCE's own listing
// (findChildFiles, RangedDirectoryIterator) makes text of every name with the unbounded
// constructor, so a folder that anyone else can write to is listed here. Nothing when the folder
// cannot be read, with errno saying why. The descriptor stays the caller's.
std::optional<std::vector<std::string>> namesIn (int folderDescriptor);
std::optional<std::vector<std::string>> namesIn (const juce::File& folder);

// The working folder, when text can spell its path: a relative path given as an argument is
// taken from it.
std::optional<juce::File> workingFolder();

} // namespace vsk::Utf8
