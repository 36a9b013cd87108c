#include "Utf8.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace vsk;
using namespace vsk::test;

namespace
{
const juce::String r = juce::String::charToString (Utf8::replacementCharacter);
} // namespace

// Every form of the decoder reads the same bytes the same way, and isValid says exactly when
// the text spells them: the bytes that JUCE 7 would count short and then copy past the end
// come back as U+FFFD, and nothing past the given bytes is read.
TEST (Utf8Test, EveryFormDecodesAlikeAndIsValidSaysWhenTheTextSpellsTheBytes)
{
    const std::string tail (200, 'B');
    const struct
    {
        const char* label;
        std::string bytes;
        juce::String text;
        bool valid;
    } cases[] = {
        { "nothing", "", "", true },
        { "ASCII", "Foo.vst3", "Foo.vst3", true },
        { "two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9",
          juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9")), true },
        { "a lead byte before a letter", "x\xc0" + tail, "x" + r + juce::String (tail), false },
        { "an overlong NUL", "x\xc0\x80" + tail, "x" + r + r + juce::String (tail), false },
        { "a surrogate", "\xed\xa0\x80", r + r + r, false },
        { "past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r, false },
        { "a sequence cut before a letter", "\xe2\x82" "B", r + "B", false },
        { "a sequence cut at the end", "x\xe2\x82", "x" + r, false },
        { "a continuation byte alone", "\x80", r, false },
        { "Latin-1", "Gro\xdf", "Gro" + r, false },
        { "a NUL inside", std::string ("a\0b", 3), "ab", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        EXPECT_EQ (Utf8::decode (c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ (Utf8::decode (c.bytes), c.text);
        EXPECT_EQ (Utf8::isValid (c.bytes.data(), c.bytes.size()), c.valid);
        if (c.bytes.find ('\0') == std::string::npos)
        {
            EXPECT_EQ (Utf8::decode (c.bytes.c_str()), c.text);
            EXPECT_EQ (Utf8::isValid (c.bytes.c_str()), c.valid);
        }
        EXPECT_EQ (Utf8::isValid (c.text.toRawUTF8()), true) << "what decode gives is text";
        EXPECT_EQ (c.valid, c.text.toStdString() == c.bytes);
    }
    EXPECT_EQ (Utf8::decode (static_cast<const char*> (nullptr)), juce::String());
    EXPECT_TRUE (Utf8::isValid (static_cast<const char*> (nullptr)));
}

// A document (a file, an answer's body) loses a byte-order mark in front, and only there; a file
// that cannot be read reads as nothing.
TEST (Utf8Test, DocumentsDropAByteOrderMarkInFrontAndFilesAreReadSo)
{
    const std::string mark = "\xef\xbb\xbf";
    const struct
    {
        std::string bytes;
        juce::String text;
    } cases[] = {
        { mark + "{}", "{}" },
        { mark, "" },
        { "{}" + mark, "{}" + juce::String::charToString (0xfeff) },
        { mark + "x\xc0" "B", "x" + r + "B" },
        { "\xef\xbb", r },
    };

    TempDir folder;
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (Utf8::decodeDocument (c.bytes.data(), c.bytes.size()), c.text);
        const auto file = folder / ("document" + juce::String (++number));
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));
        EXPECT_EQ (Utf8::readFile (file), c.text);
    }
    EXPECT_EQ (Utf8::readFile (folder / "missing"), juce::String());
    EXPECT_EQ (Utf8::readFile (folder.path()), juce::String());
}

// Every value we read from the environment names a place; one that no text can spell counts
// as not set, rather than as a place of another name.
TEST (Utf8Test, AnEnvironmentValueThatIsNoUtf8CountsAsUnset)
{
    const char* const name = "VSK_TEST_UTF8_VALUE";
    const juce::String fallback = "/fallback";
    const struct
    {
        const char* label;
        std::optional<std::string> value;
        juce::String read;
    } cases[] = {
        { "not set", std::nullopt, fallback },
        { "empty", "", "" },
        { "a path", "/tmp/state", "/tmp/state" },
        { "a path in UTF-8", "/tmp/caf\xc3\xa9", juce::String (juce::CharPointer_UTF8 ("/tmp/caf\xc3\xa9")) },
        { "a lead byte before a letter", "/tmp/x\xc0" + std::string (200, 'B'), fallback },
        { "an overlong NUL", "/tmp/\xc0\x80", fallback },
        { "a sequence cut at the end", "/tmp/x\xe2\x82", fallback },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        if (c.value)
            ASSERT_EQ (::setenv (name, c.value->c_str(), 1), 0);
        else
            ASSERT_EQ (::unsetenv (name), 0);
        EXPECT_EQ (Utf8::environmentValue (name, fallback), c.read);
    }
    ::unsetenv (name);
    EXPECT_EQ (Utf8::environmentValue (name), juce::String());
}
