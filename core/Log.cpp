#include "Log.h"

#include "AppInfo.h"
#include "DurableFile.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    const juce::String redactedMark { "[redacted]" };
    const juce::String jwtRedactedMark { "[jwt-redacted]" };

    // Values that follow these words (with a quote, blank, ":" or "=" between) are masked.
    const juce::StringArray& secretKeys()
    {
        static const juce::StringArray keys { "password", "passwd",        "pwd",           "token",
                                              "refresh_token", "access_token", "authorization", "secret",
                                              "private_key",   "api_key",      "x-admin-key",   "serial",
                                              "x-api-key",     "cookie",       "passphrase",    "tokens" };
        return keys;
    }

    // Header values that run to the end of their line, blanks and ";" included: a cookie list, a
    // passphrase of several words. Only in the "Name: value" form; "cookie=x&y=1" ends at "&".
    bool valueFillsItsLine (const juce::String& key)
    {
        return key == "cookie" || key == "x-api-key" || key == "passphrase";
    }

    // "tokens" names a group of secrets, never one: only its object is masked, so that a word
    // like "tokens=3" in a message survives.
    bool masksOnlyAnObject (const juce::String& key)
    {
        return key == "tokens";
    }

    juce::String replaceRange (const juce::String& text, int start, int end, const juce::String& replacement)
    {
        return text.substring (0, start) + replacement + text.substring (end);
    }

    bool endsBearerToken (juce::juce_wchar c)
    {
        return juce::CharacterFunctions::isWhitespace (c) || c == '"' || c == '\'';
    }

    bool isQuote (juce::juce_wchar c) { return c == '"' || c == '\''; }

    // The two hex digits after a "%" at i, in capitals, or nothing when there are none.
    juce::String percentCode (const juce::String& text, int i)
    {
        if (text[i] != '%' || i + 2 >= text.length() || ! juce::CharacterFunctions::isLetterOrDigit (text[i + 1])
            || ! juce::CharacterFunctions::isLetterOrDigit (text[i + 2]))
            return {};
        return text.substring (i + 1, i + 3).toUpperCase();
    }

    // One separator between a key and its value: a quote (also escaped inside a JSON string, or
    // percent-encoded in an address), or a blank, tab, ":" or "=" (also percent-encoded).
    struct Separator
    {
        int length = 0; // 0: no separator here
        bool quote = false;
        bool colon = false;
    };

    Separator separatorAt (const juce::String& text, int i)
    {
        const auto c = text[i];
        if (isQuote (c))
            return { 1, true, false };
        if (c == '\\' && isQuote (text[i + 1]))
            return { 2, true, false };
        if (c == ' ' || c == '\t' || c == '=')
            return { 1, false, false };
        if (c == ':')
            return { 1, false, true };

        const auto code = percentCode (text, i);
        if (code == "22" || code == "27")
            return { 3, true, false };
        if (code == "20" || code == "3D")
            return { 3, false, false };
        if (code == "3A")
            return { 3, false, true };
        return {};
    }

    bool endsSecretValue (const juce::String& text, int i)
    {
        const auto c = text[i];
        if (c == '"' || c == '\'' || c == ',' || c == '&' || c == ' ' || c == '}' || c == ';' || c == '\n')
            return true;
        if (c == '\\' && isQuote (text[i + 1]))
            return true;
        const auto code = percentCode (text, i);
        return code == "26" || code == "22" || code == "27" || code == "20" || code == "2C" || code == "3B"
               || code == "7D" || code == "0A";
    }

    bool continuesJwt (juce::juce_wchar c)
    {
        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '.' || c == '-' || c == '_';
    }

    // The word "bearer" and any white space after it (a tab, two blanks, a line break) introduce
    // a token.
    juce::String maskBearerTokens (juce::String text)
    {
        for (int i = text.indexOfIgnoreCase ("bearer"); i >= 0; i = text.indexOfIgnoreCase (i, "bearer"))
        {
            int start = i + 6;
            if (start >= text.length() || ! juce::CharacterFunctions::isWhitespace (text[start]))
            {
                i = start;
                continue;
            }
            while (start < text.length() && juce::CharacterFunctions::isWhitespace (text[start]))
                ++start;

            int end = start;
            while (end < text.length() && ! endsBearerToken (text[end]))
                ++end;
            text = replaceRange (text, start, end, redactedMark);
            i = start + redactedMark.length();
        }
        return text;
    }

    // "scheme://user:password@host": the password goes, the rest of the address stays readable.
    juce::String maskAddressPasswords (juce::String text)
    {
        for (int i = text.indexOf ("://"); i >= 0; i = text.indexOf (i + 3, "://"))
        {
            const int hostStart = i + 3;
            int hostEnd = hostStart;
            while (hostEnd < text.length() && ! juce::CharacterFunctions::isWhitespace (text[hostEnd])
                   && ! juce::String ("/?#\"'<>").containsChar (text[hostEnd]))
                ++hostEnd;

            const auto authority = text.substring (hostStart, hostEnd);
            const int at = authority.lastIndexOfChar ('@');
            const int colon = at > 0 ? authority.substring (0, at).indexOfChar (':') : -1;
            if (colon < 0 || at <= colon + 1)
                continue;

            text = replaceRange (text, hostStart + colon + 1, hostStart + at, redactedMark);
        }
        return text;
    }

    // The position of the quote that closes a quoted value starting at from (backslash escapes
    // skipped, as in JSON), or the end of the text when it is never closed.
    int closingQuote (const juce::String& text, int from, juce::juce_wchar quote)
    {
        for (int i = from; i < text.length(); ++i)
        {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == quote)
                return i;
        }
        return text.length();
    }

    int endOfWord (const juce::String& text, int from)
    {
        int end = from;
        while (end < text.length() && ! endsSecretValue (text, end))
            ++end;
        return end;
    }

    int endOfLine (const juce::String& text, int from)
    {
        int end = from;
        while (end < text.length() && text[end] != '\n' && text[end] != '\r')
            ++end;
        return end;
    }

    // Where the value ends that a quote opened: the same quote in the same form (plain, escaped
    // inside a JSON string, or percent-encoded).
    int closingQuote (const juce::String& text, int from, const juce::String& openedBy)
    {
        if (openedBy.length() == 1)
            return closingQuote (text, from, openedBy[0]);
        const int found = openedBy.startsWithChar ('%') ? text.indexOfIgnoreCase (from, openedBy)
                                                        : text.indexOf (from, openedBy);
        return found >= 0 ? found : text.length();
    }

    // The position of the "}" that closes the object opening at from (strings and escapes
    // honoured), or the end of the text when it is never closed.
    int closingBrace (const juce::String& text, int from)
    {
        int depth = 0;
        for (int i = from; i < text.length(); ++i)
        {
            const auto c = text[i];
            if (c == '\\')
                ++i;
            else if (c == '"')
                i = closingQuote (text, i + 1, c);
            else if (c == '{')
                ++depth;
            else if (c == '}' && --depth == 0)
                return i;
        }
        return text.length();
    }

    juce::String maskSecretValues (juce::String text)
    {
        for (const auto& key : secretKeys())
        {
            int from = 0;
            for (int found = text.indexOfIgnoreCase (from, key); found >= 0; found = text.indexOfIgnoreCase (from, key))
            {
                const int afterKey = found + key.length();
                int p = afterKey;

                // A quote after a ":", "=" or blank opens the value; one right after the key only
                // closes the key's own quotes.
                juce::String valueQuote;
                bool colon = false;
                bool lastWasQuote = false;
                for (auto sep = separatorAt (text, p); sep.length > 0; sep = separatorAt (text, p))
                {
                    const int at = p;
                    p += sep.length;
                    colon = colon || sep.colon;
                    if (sep.quote && at > afterKey && ! lastWasQuote)
                    {
                        valueQuote = text.substring (at, p);
                        break;
                    }
                    lastWasQuote = sep.quote;
                }

                // No separator: the key is part of a longer word ("tokens" after "token").
                if (p == afterKey)
                {
                    from = p;
                    continue;
                }

                // An object's members are all secret, whatever their names.
                if (valueQuote.isEmpty() && text[p] == '{')
                {
                    const int close = closingBrace (text, p);
                    if (close > p + 1)
                    {
                        text = replaceRange (text, p + 1, close, redactedMark);
                        from = p + 1 + redactedMark.length();
                    }
                    else
                    {
                        from = p + 1;
                    }
                    continue;
                }
                if (masksOnlyAnObject (key))
                {
                    from = p;
                    continue;
                }

                // A quoted value may hold blanks and commas: all of it up to its closing quote.
                int end = valueQuote.isNotEmpty()               ? closingQuote (text, p, valueQuote)
                          : colon && valueFillsItsLine (key) ? endOfLine (text, p)
                                                              : endOfWord (text, p);
                if (p >= text.length() || end <= p)
                {
                    from = p;
                    continue;
                }

                juce::String replacement = redactedMark;

                // "Authorization: <scheme> <credentials>": the credentials follow the scheme's
                // word, whatever the scheme.
                if (valueQuote.isEmpty() && key == "authorization" && end + 1 < text.length() && text[end] == ' ')
                {
                    const int credentialsEnd = endOfWord (text, end + 1);
                    if (credentialsEnd > end + 1)
                    {
                        replacement << " " << redactedMark;
                        end = credentialsEnd;
                    }
                }

                text = replaceRange (text, p, end, replacement);
                from = p + replacement.length();
            }
        }
        return text;
    }

    // Whether the file's last line lacks its line feed: an append cut short by a crash or a full
    // disk, which would otherwise swallow the start of the next line.
    bool endsMidLine (const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk() || in.getTotalLength() <= 0 || ! in.setPosition (in.getTotalLength() - 1))
            return false;
        return in.readByte() != '\n';
    }

    juce::String maskJwts (juce::String text)
    {
        for (int i = text.indexOf ("eyJ"); i >= 0;)
        {
            int end = i;
            int dots = 0;
            while (end < text.length() && continuesJwt (text[end]))
            {
                if (text[end] == '.')
                    ++dots;
                ++end;
            }

            if (dots >= 2 && end - i >= 21)
            {
                text = replaceRange (text, i, end, jwtRedactedMark);
                i = text.indexOf (i + jwtRedactedMark.length(), "eyJ");
            }
            else
            {
                i = text.indexOf (end + 1, "eyJ");
            }
        }
        return text;
    }
} // namespace

Log::Log (const juce::File& logDirectory, const juce::String& fileName)
    : directory (logDirectory)
{
    directory.createDirectory();
    file = directory.getChildFile (fileName);
    write (Level::Info, "log",
           juce::String (AppInfo::productName) + " " + AppInfo::version + " started ("
               + juce::SystemStats::getOperatingSystemName() + ")");
}

Log::~Log()
{
    write (Level::Info, "log", "log closed");
}

juce::String Log::levelName (Level level)
{
    switch (static_cast<unsigned int> (level))
    {
        case 0: return "DEBUG";
        case 1: return "INFO ";
        case 2: return "WARN ";
        default: return "ERROR";
    }
}

void Log::write (Level level, const juce::String& category, const juce::String& message)
{
    const juce::ScopedLock sl (lock);
    rotateIfNeeded();

    const auto text = redact (message).removeCharacters ("\r").replace ("\n", " | ");
    auto line = juce::Time::getCurrentTime().toISO8601 (true) + " " + levelName (level) + " [" + category + "] "
                + text + "\n";
    if (endsMidLine (file))
        line = "\n" + line;
    file.appendText (line, false, false, "\n");
}

juce::String Log::redact (const juce::String& text)
{
    return maskJwts (maskSecretValues (maskAddressPasswords (maskBearerTokens (text))));
}

juce::File Log::olderCopy (int number) const
{
    return directory.getChildFile (file.getFileNameWithoutExtension() + "." + juce::String (number) + ".log");
}

void Log::rotateIfNeeded()
{
    const juce::ScopedLock sl (lock);
    if (! file.existsAsFile() || file.getSize() < rotationThreshold)
        return;

    const auto first = olderCopy (1);
    const auto second = olderCopy (2);
    second.deleteFile();
    if (first.existsAsFile())
        first.moveFileTo (second);
    if (file.existsAsFile())
        file.moveFileTo (first);
}

bool Log::exportTo (const juce::File& destination, juce::String& error) const
{
    const juce::ScopedLock sl (lock);

    const auto logFiles = directory.findChildFiles (juce::File::findFiles, false, "*.log");
    if (logFiles.isEmpty())
    {
        error = "There is no log to export yet.";
        return false;
    }

    // Writing through a link would replace whatever file it names, or create the file a dangling
    // one points to, without the save dialog ever asking about it.
    struct stat info {};
    if (::lstat (destination.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode))
    {
        error = "Could not write " + destination.getFullPathName() + ": it is a link. Choose another name.";
        return false;
    }

    if (destination.hasFileExtension ("zip"))
    {
        const auto folder = destination.getParentDirectory();
        if (! folder.isDirectory() || ::access (folder.getFullPathName().toRawUTF8(), W_OK) != 0)
        {
            error = "Could not write " + destination.getFullPathName();
            return false;
        }

        juce::ZipFile::Builder builder;
        for (const auto& logFile : logFiles)
            builder.addFile (logFile, 6, logFile.getFileName());

        // Built in memory and then replaced whole: a full disk must neither pass for success
        // over a cut-off archive nor cost the user the file that was there before. The logs
        // are at most three files of about 2 MiB, so memory is no concern.
        juce::MemoryOutputStream archive;
        juce::String detail;
        if (! builder.writeToStream (archive, nullptr)
            || ! DurableFile::replace (destination, archive.getMemoryBlock(), detail, DurableFile::Place::usersChoice))
        {
            error = "Could not write the zip archive.";
            return false;
        }
        return true;
    }

    destination.createDirectory();
    for (const auto& logFile : logFiles)
    {
        if (! logFile.copyFileTo (destination.getChildFile (logFile.getFileName())))
        {
            error = "Could not copy " + logFile.getFileName();
            return false;
        }
    }
    return true;
}

} // namespace vsk
