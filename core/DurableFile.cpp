#include "DurableFile.h"

#include "Utf8.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    juce::String systemError (int code)
    {
        return Utf8::decode (std::strerror (code));
    }

    // Two writers of the same file in this process would share its temporary name; a lock per
    // path (striped, so files never wait for each other's disk flushes) keeps them apart.
    std::mutex& lockFor (const juce::String& path)
    {
        static std::mutex stripes[16];
        return stripes[std::hash<std::string> {} (path.toStdString()) % std::size (stripes)];
    }

    // Enough to get past any number of names a folder may plausibly hold already.
    constexpr int maxNameAttempts = 100;

    int createExclusively (const juce::String& path)
    {
        return ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }

    bool flushToDisk (int fd)
    {
       #if defined(__APPLE__)
        // fsync on macOS only reaches the drive's cache.
        if (::fcntl (fd, F_FULLFSYNC) == 0)
            return true;
       #endif
        return ::fsync (fd) == 0;
    }
} // namespace

juce::File DurableFile::temporaryFor (const juce::File& target)
{
    return target.getSiblingFile (target.getFileName() + ".tmp");
}

int DurableFile::createUnderFreshName (const juce::String& base, const juce::String& suffix, juce::String& path)
{
    int fd = -1;
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt)
    {
        path = base + "." + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()) + suffix;
        fd = createExclusively (path);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    return fd;
}

bool DurableFile::replace (const juce::File& target, const juce::MemoryBlock& data, juce::String& error, Place place)
{
    const auto targetPath = target.getFullPathName();
    const std::lock_guard<std::mutex> hold (lockFor (targetPath));

    juce::String temporary;
    int fd = -1;
    if (place == Place::ours)
    {
        // A leftover from a crash goes first; O_EXCL then makes sure we write a file of our
        // own, not through a link someone put in its place.
        temporary = temporaryFor (target).getFullPathName();
        ::unlink (temporary.toRawUTF8());
        fd = createExclusively (temporary);
    }
    else
    {
        fd = createUnderFreshName (targetPath, ".tmp", temporary);
    }
    if (fd < 0)
    {
        error = "cannot create " + temporary + ": " + systemError (errno);
        return false;
    }

    const auto fail = [&] (const juce::String& step, int code)
    {
        if (fd >= 0)
            ::close (fd);
        ::unlink (temporary.toRawUTF8());
        error = step + " " + temporary + " failed: " + systemError (code);
        return false;
    };

    const auto* bytes = static_cast<const char*> (data.getData());
    size_t written = 0;
    while (written < data.getSize())
    {
        const auto n = ::write (fd, bytes + written, data.getSize() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail ("writing", n < 0 ? errno : EIO);
        written += static_cast<size_t> (n);
    }

    if (! flushToDisk (fd))
        return fail ("flushing", errno);

    struct stat info {};
    if (::fstat (fd, &info) != 0)
        return fail ("checking", errno);
    if (static_cast<juce::uint64> (info.st_size) != data.getSize())
        return fail ("checking the size of", EIO);

    const int closed = ::close (fd);
    fd = -1;
    if (closed != 0)
        return fail ("closing", errno);

    if (::rename (temporary.toRawUTF8(), targetPath.toRawUTF8()) != 0)
        return fail ("renaming", errno);

    // The rename lives in the folder: flush that too, or a power cut may undo it. The file is
    // replaced by now, so a folder that cannot be flushed is no reason to report a failure.
    if (const int folder = ::open (target.getParentDirectory().getFullPathName().toRawUTF8(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0)
    {
        ::fsync (folder);
        ::close (folder);
    }
    return true;
}

bool DurableFile::replaceWithText (const juce::File& target, const juce::String& text, juce::String& error)
{
    juce::MemoryOutputStream out;
    out.writeText (text, false, false, "\r\n");
    return replace (target, out.getMemoryBlock(), error);
}

} // namespace vsk
