#include "LogRedactor.h"

#include "Utf8.h"

#include <algorithm>
#include <cstring>

namespace vsk
{

namespace
{
    const char* const redactedMark = "[redacted]";
    const char* const jwtRedactedMark = "[jwt-redacted]";

    // How the value after a secret name is read.
    enum Reading : unsigned
    {
        aWord = 0,
        // "Name: value" runs to the end of its line, blanks and ";" included: a cookie list, a
        // passphrase of several words. "cookie=x&y=1" still ends at "&".
        fillsItsHeaderLine = 1u << 0,
        // Names a group of secrets, never one: only its object or array is masked, so that a
        // word like "tokens=3" in a message survives.
        onlyAGroup = 1u << 1,
        // Too common a word to mask after anything but a quoted member name: "refresh=1" in a
        // query and "token refresh failed" stay readable.
        onlyAsMemberName = 1u << 2,
        // "<scheme> <credentials>": the credentials follow the scheme's word, whatever the scheme.
        schemeThenCredentials = 1u << 3,
        // Always names a secret, so a blank also separates it from its value ("password hunter2").
        // A plain word after it may be the password itself ("password letmein"): it goes too,
        // and "password reset requested" reads as "password [redacted] requested".
        blankSeparates = 1u << 4,
        // "signature: <what the check found>" is how our own lines report a check; only "=" or a
        // quoted member name gives it a value.
        colonStartsASentence = 1u << 5,
    };

    struct SecretName
    {
        const char* name;
        unsigned reading;
    };

    // A name that ends in one of these counts too (user_password, refresh_token, Set-Cookie,
    // x-api-key); the longest ending decides how the value is read.
    constexpr SecretName secretNames[] = {
        { "password", blankSeparates },
        { "passwd", blankSeparates },
        { "pwd", blankSeparates },
        { "passphrase", fillsItsHeaderLine | blankSeparates },
        { "secret", blankSeparates },
        { "token", aWord },
        { "tokens", onlyAGroup },
        { "refresh", onlyAsMemberName },
        { "authorization", schemeThenCredentials },
        { "_key", blankSeparates }, // private_key, secret_key, license_key
        { "-key", blankSeparates }, // x-admin-key
        { "api-key", fillsItsHeaderLine | blankSeparates },
        { "apikey", fillsItsHeaderLine | blankSeparates },
        { "licensekey", blankSeparates },
        { "licencekey", blankSeparates },
        { "serial", blankSeparates },
        { "serial_number", blankSeparates },
        { "serial-number", blankSeparates },
        { "serialnumber", blankSeparates },
        { "activation_code", blankSeparates },
        { "activation-code", blankSeparates },
        { "activationcode", blankSeparates },
        { "signature", colonStartsASentence },
        // A header's signature ("X-Signature: v1=...", "X-Hub-Signature-256: sha256=...").
        { "-signature", fillsItsHeaderLine },
        { "_signature", fillsItsHeaderLine },
        { "otp", aWord },
        { "cookie", fillsItsHeaderLine },
        { "sessionid", aWord },
        { "session_id", aWord },
        { "session-id", aWord },
    };

    // Two words that name one secret when a blank stands between them ("License Key: ...",
    // "serial number ABCD-1234"); spelled as one name they are in the list above.
    struct NameOfTwoWords
    {
        const char* first;
        const char* second;
        const char* joined;
    };

    constexpr NameOfTwoWords namesOfTwoWords[] = {
        { "license", "key", "license_key" },
        { "licence", "key", "licence_key" },
        { "serial", "number", "serial_number" },
        { "activation", "code", "activation_code" },
    };

    // "X-Hub-Signature-256" is a signature header too: the number after it names the algorithm.
    std::string withoutSignatureNumber (const std::string& name)
    {
        auto stem = name.size();
        while (stem > 0 && name[stem - 1] >= '0' && name[stem - 1] <= '9')
            --stem;
        const std::string ending = "signature-";
        if (stem == name.size() || stem < ending.size() || name.compare (stem - ending.size(), ending.size(), ending) != 0)
            return name;
        return name.substr (0, stem - 1);
    }

    void findLongestEnding (const std::string& name, const SecretName*& found, size_t& foundLength)
    {
        for (const auto& secret : secretNames)
        {
            const auto length = std::strlen (secret.name);
            const bool endsWith = name.size() >= length && name.compare (name.size() - length, length, secret.name) == 0;
            const bool allowed = (secret.reading & onlyAsMemberName) == 0 || name.size() == length;
            if (endsWith && allowed && length > foundLength)
            {
                found = &secret;
                foundLength = length;
            }
        }
    }

    // A name counts as written ("apikey") and as its words ("secretKey" as "secret_key"); the
    // longest ending of either decides.
    const SecretName* secretNameFor (const std::string& name, const std::string& words)
    {
        const SecretName* found = nullptr;
        size_t foundLength = 0;
        findLongestEnding (withoutSignatureNumber (name), found, foundLength);
        findLongestEnding (withoutSignatureNumber (words), found, foundLength);
        return found;
    }

    bool isAsciiUpper (char c) { return c >= 'A' && c <= 'Z'; }
    bool isAsciiLowerOrDigit (char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

    // "licenseKey" as "license_key", "AWSSecretAccessKey" as "aws_secret_access_key": a capital
    // after a small letter or a digit starts a word, and so does the last capital of a run that a
    // small letter follows.
    std::string wordsOf (const std::string& written)
    {
        std::string words;
        words.reserve (written.size() + 8);
        for (size_t k = 0; k < written.size(); ++k)
        {
            const auto c = written[k];
            if (isAsciiUpper (c) && k > 0)
            {
                const auto before = written[k - 1];
                const bool afterSmall = isAsciiLowerOrDigit (before);
                const bool endsCapitals = isAsciiUpper (before) && k + 1 < written.size() && written[k + 1] >= 'a'
                                          && written[k + 1] <= 'z';
                if (afterSmall || endsCapitals)
                    words.push_back ('_');
            }
            words.push_back (isAsciiUpper (c) ? static_cast<char> (c + ('a' - 'A')) : c);
        }
        return words;
    }

    using Char = juce::juce_wchar;

    bool isNameCharacter (Char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    bool isAsciiLetter (Char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    Char lowerAscii (Char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

    // Blanks within a line. A non-breaking space (pasted from a web page, or sent on purpose)
    // separates a name from its value as well as a plain one.
    bool isBlank (Char c)
    {
        return c == ' ' || c == '\t' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f
               || c == 0x205f || c == 0x3000;
    }

    bool isLineBreak (Char c)
    {
        return c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x85 || c == 0x2028 || c == 0x2029;
    }

    bool isSpace (Char c) { return isBlank (c) || isLineBreak (c); }

    bool isQuoteMark (Char c) { return c == '"' || c == '\''; }

    // Compared as whole characters: std::strchr alone would take "\u0122" for a double quote.
    bool isOneOf (Char c, const char* set)
    {
        return c > 0 && c < 128 && std::strchr (set, static_cast<int> (c)) != nullptr;
    }

    int hexValue (Char c)
    {
        if (c >= '0' && c <= '9')
            return static_cast<int> (c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<int> (c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<int> (c - 'A' + 10);
        return -1;
    }

    bool sameIgnoringAsciiCase (const std::vector<Char>& text, size_t from, const char* word)
    {
        for (size_t k = 0; word[k] != 0; ++k)
            if (from + k >= text.size() || lowerAscii (text[from + k]) != static_cast<Char> (word[k]))
                return false;
        return true;
    }
} // namespace

juce::String LogRedactor::redact (const juce::String& text)
{
    LogRedactor redactor (text, none);
    redactor.run();
    return redactor.maskedHead (text, redactor.text.size());
}

LogRedactor::Head LogRedactor::redactHead (const juce::String& text, size_t length)
{
    LogRedactor redactor (text, length < none - lookAhead ? length + lookAhead : none);
    redactor.run();
    const auto kept = std::min (length, redactor.total);
    return { redactor.maskedHead (text, kept), redactor.total - kept };
}

// Decoded from the string's own bytes, up to their terminating null: a juce::String made from
// bytes that are no valid UTF-8 holds them as they came, and stepping through it with JUCE's
// character pointer can jump over the end of a sequence cut short, null included.
LogRedactor::LogRedactor (const juce::String& original, size_t longest)
{
    const auto* raw = original.toRawUTF8();
    const auto* bytes = reinterpret_cast<const unsigned char*> (raw);
    const auto size = std::strlen (raw);

    text.reserve (std::min (size, longest));
    for (size_t i = 0; i < size;)
    {
        const auto c = Utf8::decodeOne (bytes, size, i, replaced);
        if (text.size() < longest)
            text.push_back (c);
        ++total;
    }
    cutShort = total > text.size();
}

void LogRedactor::run()
{
    size_t nameScannedUntil = 0;
    size_t noJwtBefore = 0;

    for (size_t i = 0; i < text.size();)
    {
        size_t next = maskAddressPassword (i);
        if (next == none)
            next = maskBearerToken (i);
        if (next == none)
            next = maskJwt (i, noJwtBefore);
        if (next == none && i >= nameScannedUntil && startsName (i))
        {
            const auto name = readName (i);
            if (name.end > i)
            {
                // Read once: a name that names no secret is not read again from its middle.
                nameScannedUntil = name.end;
                next = maskValueOf (i, name);
            }
        }
        i = next == none ? i + 1 : next;
    }
}

// The first `length` characters with their secrets replaced; a secret that runs past `length`
// goes whole, and one that starts there or later is not in it at all.
juce::String LogRedactor::maskedHead (const juce::String& original, size_t length) const
{
    if (masks.empty() && ! replaced && length == total)
        return original;

    std::vector<Char> head;
    head.reserve (length + 16);
    size_t copied = 0;
    for (const auto& m : masks)
    {
        // ("Bearer " at the very end of the text gets a mark of its own.)
        if (m.start > length || (m.start == length && length < total))
            break;
        head.insert (head.end(), text.begin() + static_cast<std::ptrdiff_t> (copied),
                     text.begin() + static_cast<std::ptrdiff_t> (m.start));
        for (auto c = m.mark; *c != 0; ++c)
            head.push_back (static_cast<Char> (*c));
        copied = m.end;
    }
    if (copied < length)
        head.insert (head.end(), text.begin() + static_cast<std::ptrdiff_t> (copied),
                     text.begin() + static_cast<std::ptrdiff_t> (length));

    return juce::String (juce::CharPointer_UTF32 (head.data()), juce::CharPointer_UTF32 (head.data() + head.size()));
}

void LogRedactor::mask (size_t start, size_t end, const char* mark)
{
    jassert (end >= start && (masks.empty() || start >= masks.back().end));
    masks.push_back ({ start, end, mark });
}

// "scheme://user:password@host", or an address without its scheme ("//user:password@host"):
// the password goes, the rest of the address stays readable. An http(s) address sends no user
// name of ours, so a user part alone there is a token ("https://TOKEN@host").
size_t LogRedactor::maskAddressPassword (size_t i)
{
    if (at (i) != '/' || at (i + 1) != '/')
        return none;

    const size_t hostStart = i + 2;
    size_t hostEnd = hostStart;
    size_t atSign = none;
    for (; hostEnd < text.size(); ++hostEnd)
    {
        const auto c = text[hostEnd];
        if (isSpace (c) || isOneOf (c, "/?#\"'<>"))
            break;
        if (c == '@')
            atSign = hostEnd;
    }
    // Its "@" may lie in the part that was not read: what was read is taken as the credentials.
    if (atSign == none && hostEnd == text.size() && cutShort)
        atSign = hostEnd;
    if (atSign == none)
        return none;

    const auto colon = std::find (text.begin() + static_cast<std::ptrdiff_t> (hostStart),
                                  text.begin() + static_cast<std::ptrdiff_t> (atSign), static_cast<Char> (':'));
    const auto passwordStart = static_cast<size_t> (colon - text.begin()) + 1;
    if (passwordStart < atSign)
    {
        mask (passwordStart, atSign, redactedMark);
        return atSign;
    }
    if (followsWebScheme (i) && atSign > hostStart)
    {
        mask (hostStart, atSign, redactedMark);
        return atSign;
    }
    return none;
}

// The word "bearer" and white space after it (a tab, two blanks, a line break, or "%20" in a
// query) introduce a token, also when nothing follows.
size_t LogRedactor::maskBearerToken (size_t i)
{
    if (! sameIgnoringAsciiCase (text, i, "bearer"))
        return none;

    const size_t afterWord = i + 6;
    bool encoded = false;
    const size_t start = skipSpace (afterWord, true, &encoded);
    if (start == afterWord)
        return none;

    const auto end = encoded ? wordEnd (start) : bearerTokenEnd (start);
    mask (start, end, redactedMark);
    return end;
}

// A run of letters, digits, ".", "-" and "_" that starts with "eyJ" and holds at least two dots
// in at least 21 characters. A shorter run rules out every "eyJ" inside it as well.
size_t LogRedactor::maskJwt (size_t i, size_t& noJwtBefore)
{
    if (i < noJwtBefore || at (i) != 'e' || at (i + 1) != 'y' || at (i + 2) != 'J')
        return none;

    size_t end = i;
    int dots = 0;
    for (; end < text.size(); ++end)
    {
        const auto c = text[end];
        if (c == '.')
            ++dots;
        else if (! isNameCharacter (c))
            break;
    }

    // One that runs into the end of a text read in part may have its dots in the rest.
    if ((dots >= 2 && end - i >= 21) || (end == text.size() && cutShort))
    {
        mask (i, end, jwtRedactedMark);
        return end;
    }
    noJwtBefore = end;
    return none;
}

size_t LogRedactor::maskValueOf (size_t nameStart, const Name& name)
{
    const auto* secret = secretNameFor (name.lowerCase, name.words);
    if (secret == nullptr)
        return none;
    const auto reading = secret->reading;

    // A quote right after the name closes the name's own quotes.
    size_t p = name.end;
    const auto closing = quoteAt (p);
    const bool memberName = quoteEndingAt (nameStart).sameAs (closing);
    p += closing.length;
    if ((reading & onlyAsMemberName) != 0 && ! memberName)
        return none;

    bool colon = false;
    bool blankOnly = false;
    p = skipSpace (p, true);
    auto separator = separatorAt (p, colon);
    if (separator == 0)
    {
        if (closing.length > 0 || (reading & (onlyAsMemberName | onlyAGroup)) != 0)
            return none;

        // "refresh token rotated: <value>": one word between the name and the colon. More words
        // make it a sentence about the secret ("token refresh failed: <reason>").
        const auto afterWord = wordAfterNameEnd (name.end);
        const auto afterBlank = skipSpace (name.end, false);
        if (afterWord != none && (separator = separatorAt (afterWord, colon)) != 0)
        {
            p = afterWord;
        }
        else if ((reading & blankSeparates) != 0 && afterBlank > name.end)
        {
            // "the password is <value>", "serial - <value>": the word between is no value.
            const auto afterJoin = valueAfterJoiningWord (afterBlank);
            if (afterJoin == text.size())
                return none;
            p = afterJoin == none ? afterBlank : afterJoin;
            blankOnly = true;
        }
        else
        {
            return none;
        }
    }
    if (colon && (reading & colonStartsASentence) != 0 && ! memberName)
        return none;

    const bool queryValue = ! colon && ! blankOnly && startsQueryParameter (nameStart);
    const bool encodedSeparator = separator == 3;
    if (! blankOnly)
        p = skipSpace (p + separator, true);
    if (p >= text.size())
        return none;

    if (const auto opening = quoteAt (p); opening.length > 0)
    {
        const auto start = p + opening.length;
        const auto close = closingQuote (start, opening);
        if (close > start)
            mask (start, close, redactedMark);
        if (close >= text.size())
            return text.size();

        // A word glued to the closing quote ("password=""S") belongs to the value too; a bracket
        // or a full stop after it is the sentence's. ("&quot;" may close with "&#34;".)
        const auto after = close + quoteAt (close).length;
        if (! isNameCharacter (at (after)))
            return after;
        const auto end = wordEnd (after);
        mask (after, end, redactedMark);
        return end;
    }

    if (text[p] == '{' || text[p] == '[')
    {
        const auto close = closingBracket (p);
        if (close > p + 1)
            mask (p + 1, close, redactedMark);
        return std::max (close, p + 1);
    }
    if ((reading & onlyAGroup) != 0)
        return none;

    if (queryValue)
    {
        const auto end = queryValueEnd (p, encodedSeparator);
        if (end == p)
            return none;
        mask (p, end, redactedMark);
        return end;
    }

    const auto end = (colon || blankOnly) && (reading & fillsItsHeaderLine) != 0 ? lineEnd (p) : wordEnd (p);
    if (end == p)
        return none;
    mask (p, end, redactedMark);

    if ((reading & schemeThenCredentials) != 0)
        return maskCredentialsAfterScheme (p, end);
    return end;
}

// After "Bearer" the token may stand on the next line, as it may after the word alone;
// another scheme's credentials stand on the same line.
size_t LogRedactor::maskCredentialsAfterScheme (size_t schemeStart, size_t schemeEnd)
{
    const bool bearer = schemeEnd - schemeStart == 6 && sameIgnoringAsciiCase (text, schemeStart, "bearer");

    bool encoded = false;
    const size_t start = skipSpace (schemeEnd, bearer, &encoded);
    if (start == schemeEnd)
        return schemeEnd;

    const auto end = bearer && ! encoded ? bearerTokenEnd (start) : wordEnd (start);
    if (end > start || bearer)
        mask (start, end, redactedMark);
    return end;
}

int LogRedactor::percentCodeAt (size_t i) const
{
    if (at (i) != '%')
        return -1;
    const auto high = hexValue (at (i + 1));
    const auto low = hexValue (at (i + 2));
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// "\u003d" inside a JSON string.
int LogRedactor::jsonEscapeAt (size_t i) const
{
    if (at (i) != '\\' || at (i + 1) != 'u')
        return -1;
    int value = 0;
    for (size_t k = 2; k < 6; ++k)
    {
        const auto digit = hexValue (at (i + k));
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool LogRedactor::followsWebScheme (size_t i) const
{
    return (i >= 5 && sameIgnoringAsciiCase (text, i - 5, "http:"))
           || (i >= 6 && sameIgnoringAsciiCase (text, i - 6, "https:"));
}

// A name right after "?" or "&", also percent-encoded, names a parameter of a query.
bool LogRedactor::startsQueryParameter (size_t nameStart) const
{
    if (nameStart >= 1 && isOneOf (text[nameStart - 1], "?&"))
        return true;
    const auto code = nameStart >= 3 ? percentCodeAt (nameStart - 3) : -1;
    return code == '?' || code == '&';
}

// A name starts after anything that cannot be part of one; the two digits of a percent code
// ("%22password") and the "u" and digits of a JSON escape ("\u0022password") are neither a name
// nor part of the one after them.
bool LogRedactor::startsName (size_t i) const
{
    if ((i >= 1 && percentCodeAt (i - 1) >= 0) || (i >= 2 && percentCodeAt (i - 2) >= 0))
        return false;
    for (size_t back = 1; back <= 5; ++back)
        if (i >= back && jsonEscapeAt (i - back) >= 0)
            return false;
    if (i == 0 || ! isNameCharacter (text[i - 1]))
        return true;
    return (i >= 3 && percentCodeAt (i - 3) >= 0) || (i >= 6 && jsonEscapeAt (i - 6) >= 0);
}

// Letters, digits, "_" and "-", also written as JSON escapes ("\u0070assword") or percent codes
// ("%70assword"), in lower case and as its words. The first of two words that name a secret
// together takes the second along.
LogRedactor::Name LogRedactor::readName (size_t i) const
{
    std::string written;
    const auto end = readWord (i, written);

    Name name;
    name.end = end;
    name.words = wordsOf (written);
    for (auto c : written)
        name.lowerCase.push_back (static_cast<char> (lowerAscii (static_cast<Char> (c))));

    for (const auto& pair : namesOfTwoWords)
    {
        if (name.words != pair.first)
            continue;
        const auto secondStart = skipSpace (end, false);
        std::string second;
        const auto secondEnd = secondStart > end ? readWord (secondStart, second) : end;
        if (secondEnd > secondStart && wordsOf (second) == pair.second)
        {
            name.end = secondEnd;
            name.lowerCase = name.words = pair.joined;
        }
        break;
    }
    return name;
}

// Where the run of name characters from i ends; `written` receives them as they were written.
size_t LogRedactor::readWord (size_t i, std::string& written) const
{
    for (;;)
    {
        const auto c = at (i);
        if (isNameCharacter (c))
        {
            written.push_back (static_cast<char> (c));
            i += 1;
            continue;
        }
        const auto escaped = jsonEscapeAt (i);
        const auto code = percentCodeAt (i);
        const auto character = escaped >= 0 ? escaped : code;
        if (character > 0 && isNameCharacter (static_cast<Char> (character)))
        {
            written.push_back (static_cast<char> (character));
            i += escaped >= 0 ? 6 : 3;
            continue;
        }
        return i;
    }
}

LogRedactor::Quote LogRedactor::quoteAt (size_t i) const
{
    const auto c = at (i);
    if (isQuoteMark (c))
        return { 1, c, Quote::Form::plain };
    if (c == '\\' && isQuoteMark (at (i + 1)))
        return { 2, at (i + 1), Quote::Form::escaped };
    const auto code = percentCodeAt (i);
    if (code == '"' || code == '\'')
        return { 3, static_cast<Char> (code), Quote::Form::percent };
    const auto escaped = jsonEscapeAt (i);
    if (escaped == '"' || escaped == '\'')
        return { 6, static_cast<Char> (escaped), Quote::Form::unicodeEscape };
    if (c == '&')
        return entityQuoteAt (i);
    return {};
}

// "&quot;", "&#34;" or "&#x22;", and the same for the single quote: JSON written into a page.
LogRedactor::Quote LogRedactor::entityQuoteAt (size_t i) const
{
    if (at (i) != '&')
        return {};
    constexpr struct
    {
        const char* name;
        char mark;
    } entities[] = { { "&quot;", '"' }, { "&#34;", '"' }, { "&#x22;", '"' },
                     { "&apos;", '\'' }, { "&#39;", '\'' }, { "&#x27;", '\'' } };
    for (const auto& entity : entities)
        if (sameIgnoringAsciiCase (text, i, entity.name))
            return { std::strlen (entity.name), static_cast<Char> (entity.mark), Quote::Form::entity };
    return {};
}

// The quote that ends right before i, if any.
LogRedactor::Quote LogRedactor::quoteEndingAt (size_t i) const
{
    if (i >= 1 && isQuoteMark (text[i - 1]))
        return i >= 2 && text[i - 2] == '\\' ? quoteAt (i - 2) : quoteAt (i - 1);
    for (const size_t length : { 3, 5, 6 })
        if (i >= length)
            if (const auto quote = quoteAt (i - length); quote.length == length)
                return quote;
    return {};
}

// ":" or "=", also as a percent code or a JSON escape ("\u003d"); how many characters it takes.
size_t LogRedactor::separatorAt (size_t i, bool& colon) const
{
    const auto c = at (i);
    const auto code = percentCodeAt (i);
    const auto escaped = jsonEscapeAt (i);
    colon = c == ':' || code == ':' || escaped == ':';
    if (c == ':' || c == '=')
        return 1;
    if (code == ':' || code == '=')
        return 3;
    if (escaped == ':' || escaped == '=')
        return 6;
    return 0;
}

size_t LogRedactor::spaceAt (size_t i, bool lineBreaks) const
{
    const auto c = at (i);
    if (isBlank (c) || (lineBreaks && isLineBreak (c)))
        return 1;
    const auto code = percentCodeAt (i);
    if (code == ' ' || code == '\t' || (lineBreaks && (code == '\n' || code == '\r')))
        return 3;
    return 0;
}

size_t LogRedactor::skipSpace (size_t i, bool lineBreaks, bool* percentEncoded) const
{
    for (auto length = spaceAt (i, lineBreaks); length > 0; length = spaceAt (i, lineBreaks))
    {
        if (percentEncoded != nullptr && text[i] == '%')
            *percentEncoded = true;
        i += length;
    }
    return i;
}

// Where the separator may stand after "<name> <one word>", or none.
size_t LogRedactor::wordAfterNameEnd (size_t i) const
{
    constexpr size_t longestWord = 24;

    const auto wordStart = skipSpace (i, false);
    if (wordStart == i)
        return none;
    auto end = wordStart;
    while (end - wordStart <= longestWord && isAsciiLetter (at (end)))
        ++end;
    if (end == wordStart || end - wordStart > longestWord)
        return none;
    return skipSpace (end, false);
}

// Where the value starts after "is", "was" or a dash that stands at i between blanks: none when
// none stands there, the text's end when nothing follows it.
size_t LogRedactor::valueAfterJoiningWord (size_t i) const
{
    size_t end = i;
    if (sameIgnoringAsciiCase (text, i, "is"))
        end = i + 2;
    else if (sameIgnoringAsciiCase (text, i, "was"))
        end = i + 3;
    else if (at (i) == '-' || at (i) == 0x2013 || at (i) == 0x2014)
        end = i + 1;
    if (end == i || (end < text.size() && spaceAt (end, true) == 0))
        return none;
    const auto value = skipSpace (end, false);
    return value < text.size() && ! isLineBreak (text[value]) ? value : text.size();
}

bool LogRedactor::delimiterAt (size_t i) const
{
    const auto c = at (i);
    if (isSpace (c) || isOneOf (c, "\"',&;}]"))
        return true;
    if (c == '\\' && isQuoteMark (at (i + 1)))
        return true;
    const auto code = at (i) == '%' ? percentCodeAt (i) : jsonEscapeAt (i);
    return isOneOf (static_cast<Char> (code), "\"',&;}] \t\n\r");
}

size_t LogRedactor::wordEnd (size_t i) const
{
    while (i < text.size() && ! delimiterAt (i))
        ++i;
    return i;
}

size_t LogRedactor::lineEnd (size_t i) const
{
    while (i < text.size() && ! isLineBreak (text[i]))
        ++i;
    return i;
}

// A value in a query runs to the next "&" of its own encoding (a percent-encoded query inside
// another one ends at either) or to the end of the address; its percent codes are its own.
size_t LogRedactor::queryValueEnd (size_t i, bool encoded) const
{
    for (; i < text.size(); ++i)
    {
        const auto c = text[i];
        if (isSpace (c) || isOneOf (c, "\"'#<>&") || (c == '\\' && isQuoteMark (at (i + 1))))
            break;
        if (encoded && percentCodeAt (i) == '&')
            break;
    }
    return i;
}

size_t LogRedactor::bearerTokenEnd (size_t i) const
{
    while (i < text.size() && ! isSpace (text[i]) && ! isQuoteMark (text[i])
           && ! (text[i] == '\\' && isQuoteMark (at (i + 1))))
        ++i;
    return i;
}

// Where the quote that closes a value opened by `opening` stands: the same mark in the same
// form, backslash escapes skipped; the end of the text when it is never closed.
size_t LogRedactor::closingQuote (size_t from, const Quote& opening) const
{
    for (size_t i = from; i < text.size(); ++i)
    {
        const auto c = text[i];
        switch (opening.form)
        {
            case Quote::Form::plain:
                if (c == '\\')
                    ++i;
                else if (c == opening.mark)
                    return i;
                break;
            case Quote::Form::escaped:
                if (c == '\\' && at (i + 1) == opening.mark)
                    return i;
                if (c == '\\')
                    ++i;
                break;
            case Quote::Form::percent:
                if (percentCodeAt (i) == static_cast<int> (opening.mark))
                    return i;
                break;
            case Quote::Form::unicodeEscape:
                if (jsonEscapeAt (i) == static_cast<int> (opening.mark))
                    return i;
                if (c == '\\' && at (i + 1) == '\\')
                    ++i;
                break;
            case Quote::Form::entity:
                if (c == '&' && entityQuoteAt (i).mark == opening.mark)
                    return i;
                break;
        }
    }
    return text.size();
}

// The bracket that closes the object or array opening at `open` (strings and escapes honoured),
// or the end of the text when it is never closed.
size_t LogRedactor::closingBracket (size_t open) const
{
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i)
    {
        const auto c = text[i];
        if (c == '\\')
            ++i;
        else if (c == '"')
            i = closingQuote (i + 1, { 1, '"', Quote::Form::plain });
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i;
    }
    return text.size();
}

} // namespace vsk
