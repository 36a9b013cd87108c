/*
 * Decodes bytes from outside the program as UTF-8 without reading past their length, turning each
 * broken sequence or NUL into U+FFFD, and uses that to read files, environment values, folder
 * listings and the working folder. decodeOne is the single step; decode and isValid walk it over
 * the bytes, and the other functions feed system bytes into them. When a system call fails, errno
 * is left as that call set it.
 */
#include "Utf8.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vsk::Utf8
{

juce::juce_wchar decodeOne (const unsigned char* bytes, size_t size, size_t& i, bool& replaced)
{
    const unsigned lead = bytes[i++];
    if (lead < 0x80)
        return static_cast<juce::juce_wchar> (lead);

    int following = 0;
    juce::juce_wchar c = 0;
    unsigned low = 0x80, high = 0xbf;
    // C0 and C1 could only start overlong two-byte forms, so they fall to the replacement branch
    // below.
    if (lead >= 0xc2 && lead <= 0xdf)
    {
        following = 1;
        c = lead & 0x1f;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        following = 2;
        c = lead & 0x0f;
        // After E0 the next byte must be A0 or more, so E0 80 80 stops at 80 and gives U+FFFD;
        // after ED it must be 9F or less, which keeps out surrogates.
        low = lead == 0xe0 ? 0xa0 : low;
        high = lead == 0xed ? 0x9f : high;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        following = 3;
        c = lead & 0x07;
        // F0 needs 90 or more to refuse overlong forms, and F4 allows at most 8F, which keeps the
        // result at or below U+10FFFF.
        low = lead == 0xf0 ? 0x90 : low;
        high = lead == 0xf4 ? 0x8f : high;
    }
    else
    {
        replaced = true;
        return replacementCharacter;
    }

    for (; following > 0; --following)
    {
        // The offending byte is not consumed, so the next call reads it as a lead byte.
        if (i >= size || bytes[i] < low || bytes[i] > high)
        {
            replaced = true;
            return replacementCharacter;
        }
        c = (c << 6) | (bytes[i++] & 0x3f);
        // Only the first continuation byte has a narrowed range.
        low = 0x80;
        high = 0xbf;
    }
    return c;
}

juce::String decode (const char* bytes, size_t size)
{
    const auto* data = reinterpret_cast<const unsigned char*> (bytes);
    std::vector<juce::juce_wchar> characters;
    characters.reserve (size);
    bool replaced = false;
    for (size_t i = 0; i < size;)
    {
        const auto c = decodeOne (data, size, i, replaced);
        if (c != 0) // a NUL would end the text for every reader after us
            characters.push_back (c);
        else
            replaced = true;
    }
    // Nothing was changed, so the bytes are taken with their length and the copy stays inside
    // size.
    if (! replaced)
        return juce::String::fromUTF8 (bytes, static_cast<int> (size));
    return juce::String (juce::CharPointer_UTF32 (characters.data()),
                         juce::CharPointer_UTF32 (characters.data() + characters.size()));
}

juce::String decode (const char* text)
{
    return text != nullptr ? decode (text, std::strlen (text)) : juce::String();
}

juce::String decode (const std::string& bytes)
{
    return decode (bytes.data(), bytes.size());
}

bool isValid (const char* bytes, size_t size)
{
    const auto* data = reinterpret_cast<const unsigned char*> (bytes);
    bool replaced = false;
    // The loop stops at the first replacement, and a NUL makes the bytes invalid at once.
    for (size_t i = 0; i < size && ! replaced;)
        if (decodeOne (data, size, i, replaced) == 0)
            return false;
    return ! replaced;
}

bool isValid (const char* text)
{
    return text == nullptr || isValid (text, std::strlen (text));
}

juce::String decodeDocument (const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);
    if (size >= 3 && std::memcmp (bytes, "\xef\xbb\xbf", 3) == 0)
        return decode (bytes + 3, size - 3);
    return decode (bytes, size);
}

juce::String readFile (const juce::File& file)
{
    juce::MemoryBlock content;
    if (! file.loadFileAsData (content))
        return {};
    return decodeDocument (content.getData(), content.getSize());
}

juce::String environmentValue (const char* name, const juce::String& whenUnset)
{
    const char* value = std::getenv (name);
    return value != nullptr && isValid (value) ? decode (value) : whenUnset;
}

std::optional<std::vector<std::string>> namesIn (int folderDescriptor)
{
    // fdopendir takes the descriptor over; the caller's stays its own.
    const int listed = ::dup (folderDescriptor);
    DIR* listing = listed >= 0 ? ::fdopendir (listed) : nullptr;
    if (listing == nullptr)
    {
        // errno is kept across close so the caller sees why the listing failed.
        const int error = errno;
        if (listed >= 0)
            ::close (listed);
        errno = error;
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir gives null both at the end and on failure, and clearing errno beforehand tells the
    // two apart.
    errno = 0;
    while (const auto* entry = ::readdir (listing))
        if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
            names.emplace_back (entry->d_name);
    const int error = errno;
    ::closedir (listing);
    errno = error;
    if (error != 0)
        return std::nullopt;
    return names;
}

std::optional<std::vector<std::string>> namesIn (const juce::File& folder)
{
    const int descriptor = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    auto names = namesIn (descriptor);
    const int error = errno;
    ::close (descriptor);
    errno = error;
    return names;
}

std::optional<juce::File> workingFolder()
{
    char folder[PATH_MAX];
    // A path that text cannot spell gives nothing, since decoding it would name another folder.
    if (::getcwd (folder, sizeof (folder)) == nullptr || ! isValid (folder))
        return std::nullopt;
    return juce::File (decode (folder));
}

} // namespace vsk::Utf8
