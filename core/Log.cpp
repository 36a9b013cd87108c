#include "Log.h"

#include "AppInfo.h"
#include "DurableFile.h"
#include "LogRedactor.h"
#include "Utf8.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    // Whether the file's last line lacks its line feed: an append cut short by a crash or a full
    // disk, which would otherwise swallow the start of the next line.
    bool endsMidLine (const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk() || in.getTotalLength() <= 0 || ! in.setPosition (in.getTotalLength() - 1))
            return false;
        return in.readByte() != '\n';
    }

    // The ".log" files in the folder, read by their names' bytes: JUCE's own listing reads a
    // name that is no valid UTF-8 past its end, and no log of ours has such a name.
    juce::Array<juce::File> logFilesIn (const juce::File& directory)
    {
        juce::Array<juce::File> found;
        for (const auto& raw : Utf8::namesIn (directory).value_or (std::vector<std::string>()))
        {
            if (! Utf8::isValid (raw.data(), raw.size()))
                continue;
            const auto name = Utf8::decode (raw);
            // Joined as text: getChildFile would read a leading "~" as somebody's home folder.
            const juce::File file (directory.getFullPathName() + "/" + name);
            if (name.endsWith (".log") && file.existsAsFile())
                found.add (file);
        }
        return found;
    }

    // A message can carry text from outside of any length (a product id of 64 KiB once). Its
    // head is enough to tell what happened, and masking only a little more than the head bounds
    // what a line costs. The head is taken from the masked text, so a secret that the cut runs
    // through is masked whole rather than left in a piece too short to be recognised.
    juce::String maskedHead (const juce::String& message)
    {
        const auto head = LogRedactor::redactHead (message, static_cast<size_t> (Log::longestMessage));
        if (head.cut == 0)
            return head.text;
        return head.text + " [" + juce::String (static_cast<juce::uint64> (head.cut))
               + (head.cut == 1 ? " character cut]" : " characters cut]");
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
    // Before the lock, which every thread's lines wait for, the message thread's among them.
    const auto text = maskedHead (message).removeCharacters ("\r").replace ("\n", " | ");

    const juce::ScopedLock sl (lock);
    rotateIfNeeded();

    auto line = juce::Time::getCurrentTime().toISO8601 (true) + " " + levelName (level) + " [" + category + "] "
                + text + "\n";
    if (endsMidLine (file))
        line = "\n" + line;
    file.appendText (line, false, false, "\n");
}

juce::String Log::redact (const juce::String& text)
{
    return LogRedactor::redact (text);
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

    const auto logFiles = logFilesIn (directory);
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
