#include "Log.h"

#include "AppInfo.h"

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
                                              "private_key",   "api_key",      "x-admin-key",   "serial" };
        return keys;
    }

    juce::String replaceRange (const juce::String& text, int start, int end, const juce::String& replacement)
    {
        return text.substring (0, start) + replacement + text.substring (end);
    }

    bool endsBearerToken (juce::juce_wchar c)
    {
        return juce::CharacterFunctions::isWhitespace (c) || c == '"' || c == '\'';
    }

    bool isKeySeparator (juce::juce_wchar c)
    {
        return c == '"' || c == '\'' || c == ' ' || c == ':' || c == '=';
    }

    bool endsSecretValue (juce::juce_wchar c)
    {
        return c == '"' || c == '\'' || c == ',' || c == '&' || c == ' ' || c == '}' || c == ';' || c == '\n';
    }

    bool continuesJwt (juce::juce_wchar c)
    {
        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '.' || c == '-' || c == '_';
    }

    juce::String maskBearerTokens (juce::String text)
    {
        for (int i = text.indexOfIgnoreCase ("bearer "); i >= 0; i = text.indexOfIgnoreCase (i + 17, "bearer "))
        {
            const int start = i + 7;
            int end = start;
            while (end < text.length() && ! endsBearerToken (text[end]))
                ++end;
            text = replaceRange (text, start, end, redactedMark);
        }
        return text;
    }

    bool isQuote (juce::juce_wchar c) { return c == '"' || c == '\''; }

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
        while (end < text.length() && ! endsSecretValue (text[end]))
            ++end;
        return end;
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
                juce::juce_wchar valueQuote = 0;
                while (p < text.length() && isKeySeparator (text[p]))
                {
                    const auto c = text[p++];
                    if (isQuote (c) && p - 1 > afterKey && ! isQuote (text[p - 2]))
                    {
                        valueQuote = c;
                        break;
                    }
                }

                // No separator: the key is part of a longer word ("tokens").
                if (p == afterKey)
                {
                    from = p;
                    continue;
                }

                // A quoted value may hold blanks and commas: all of it up to its closing quote.
                int end = valueQuote != 0 ? closingQuote (text, p, valueQuote) : endOfWord (text, p);
                if (p >= text.length() || end <= p)
                {
                    from = p;
                    continue;
                }

                juce::String replacement = redactedMark;

                // "Authorization: <scheme> <credentials>": the credentials follow the scheme's
                // word, whatever the scheme.
                if (valueQuote == 0 && key == "authorization" && end + 1 < text.length() && text[end] == ' ')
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
    return maskJwts (maskSecretValues (maskBearerTokens (text)));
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

    if (destination.hasFileExtension ("zip"))
    {
        juce::ZipFile::Builder builder;
        for (const auto& logFile : logFiles)
            builder.addFile (logFile, 6, logFile.getFileName());

        juce::FileOutputStream out (destination, 16384);
        if (! out.openedOk())
        {
            error = "Could not write " + destination.getFullPathName();
            return false;
        }
        out.setPosition (0);
        out.truncate();

        if (! builder.writeToStream (out, nullptr))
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
