#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace vsk
{

// The masking that every log message goes through before it reaches the disk. A support log is
// mailed to people outside, so no password, token or key may survive in any form a message can
// carry it: a JSON member (whole strings, arrays and objects, also under a name or with a
// separator written as escapes), a header, a query (also percent-encoded; a value there runs to
// the next "&", escapes and all), an address with a password or with a token for its user, a
// bearer token, a JWT, or a sentence that names the secret right before its colon ("refresh
// token rotated: ..."). A name that always names a secret ("password", "secret", "serial", a
// "..._key") takes the word after a blank as its value, whatever that word is, or the word after
// "is", "was" or a dash: people write "the password is ..." as often as "password: ...". A
// sentence that only mentions a token or a signature stays as it is ("token refresh failed",
// "signature: not signed"): a support log that hides what went wrong is no help either.
//
// Most of what reaches the log was written by others: the server's error texts and whatever an
// installer prints. They name a licence key, a serial number or an activation code in every
// spelling a person or a program uses ("License Key", "licence_key", "serialNumber"), so a
// name is read both as written and as its words, and a camelCase name counts as its last word
// ("secretKey" is a "..._key"). They quote JSON inside a string or a page, with its quotes
// written as "\u0022" or "&quot;", and a quote in any of those forms closes a name or a value as
// a plain one does. A header whose name ends in "Signature" carries one ("X-Hub-Signature-256:"),
// unlike our own lines, which start with the bare word.
//
// One pass, and each character is looked at a bounded number of times, so the cost grows with
// the length of the text and never with how many secret-like words it holds. The text is held
// as whole characters, decoded once: bytes that are no valid UTF-8 (a tool that prints Latin-1,
// or output cut in the middle of a character) become U+FFFD, so nothing reads past them.
class LogRedactor
{
public:
    static juce::String redact (const juce::String& text);

    // The masked form of the text's first `length` characters. Masking comes first and the cut
    // last, so a secret that the cut runs through goes whole, whichever part of it would have
    // told it apart. To keep the cost bounded, only `lookAhead` characters past the cut are
    // read; a secret still unfinished where they end (an address with its "@" or a JWT with
    // its second dot further on) is masked as far as it was read.
    struct Head
    {
        juce::String text;
        size_t cut = 0; // the characters after the first `length`
    };
    static Head redactHead (const juce::String& text, size_t length);

    static constexpr size_t lookAhead = 1024;

private:
    using Char = juce::juce_wchar;
    static constexpr size_t none = static_cast<size_t> (-1);

    // A quote in one of the forms a value's quotes take: plain, escaped inside a JSON string
    // ("\"" or "\u0022"), percent-encoded in an address, or an HTML entity ("&quot;").
    struct Quote
    {
        enum class Form
        {
            plain,
            escaped,
            percent,
            unicodeEscape,
            entity
        };

        size_t length = 0; // 0: no quote here
        Char mark = 0;
        Form form = Form::plain;

        bool sameAs (const Quote& other) const { return length > 0 && mark == other.mark && form == other.form; }
    };

    struct Name
    {
        size_t end = 0;
        std::string lowerCase; // "secretkey"
        std::string words;     // "secret_key"
    };

    LogRedactor (const juce::String& text, size_t longest);
    void run();
    juce::String maskedHead (const juce::String& original, size_t length) const;

    // Each returns where the scan goes on after what it masked, or none when nothing matched.
    size_t maskAddressPassword (size_t i);
    size_t maskBearerToken (size_t i);
    size_t maskJwt (size_t i, size_t& noJwtBefore);
    size_t maskValueOf (size_t nameStart, const Name& name);
    size_t maskCredentialsAfterScheme (size_t schemeStart, size_t schemeEnd);

    Char at (size_t i) const { return i < text.size() ? text[i] : 0; }
    int percentCodeAt (size_t i) const;
    int jsonEscapeAt (size_t i) const;
    bool followsWebScheme (size_t i) const;
    bool startsQueryParameter (size_t nameStart) const;
    bool startsName (size_t i) const;
    Name readName (size_t i) const;
    size_t readWord (size_t i, std::string& written) const;
    Quote quoteAt (size_t i) const;
    Quote entityQuoteAt (size_t i) const;
    Quote quoteEndingAt (size_t i) const;
    size_t separatorAt (size_t i, bool& colon) const;
    size_t spaceAt (size_t i, bool lineBreaks) const;
    size_t skipSpace (size_t i, bool lineBreaks, bool* percentEncoded = nullptr) const; // notes a %20 among the space
    size_t wordAfterNameEnd (size_t i) const;
    size_t valueAfterJoiningWord (size_t i) const;
    bool delimiterAt (size_t i) const;
    size_t wordEnd (size_t i) const;
    size_t lineEnd (size_t i) const;
    size_t queryValueEnd (size_t i, bool encoded) const;
    size_t bearerTokenEnd (size_t i) const;
    size_t closingQuote (size_t from, const Quote& opening) const;
    size_t closingBracket (size_t open) const;

    void mask (size_t start, size_t end, const char* mark);

    struct Mask
    {
        size_t start, end;
        const char* mark;
    };

    std::vector<Char> text;
    size_t total = 0;          // characters of the whole text, of which `text` holds the first
    bool cutShort = false;     // `text` ends where the text did not: what runs into its end may go on
    bool replaced = false;     // some bytes were no valid UTF-8
    std::vector<Mask> masks;   // in the order of the text, none overlapping
};

} // namespace vsk
