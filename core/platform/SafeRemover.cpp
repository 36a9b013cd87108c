#include "SafeRemover.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    // Deeper than any plug-in bundle; it keeps a hostile tree from exhausting descriptors.
    constexpr int maxDepth = 128;
    // A folder that keeps changing under the removal is left, not chased for ever.
    constexpr int attemptsPerName = 3;

    class Descriptor
    {
    public:
        explicit Descriptor (int fd) : value (fd) {}
        ~Descriptor()
        {
            if (value >= 0)
                ::close (value);
        }
        Descriptor (const Descriptor&) = delete;
        Descriptor& operator= (const Descriptor&) = delete;

        int get() const { return value; }
        bool valid() const { return value >= 0; }

    private:
        int value;
    };

    int openFolderAt (int at, const char* name)
    {
        return ::openat (at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    juce::String describe (int error)
    {
        return juce::String (std::strerror (error));
    }

    int removeAt (int at, const std::string& name, int depth);

    // Removes everything inside the folder open as `fd`; 0 or an errno value.
    int emptyFolder (int fd, int depth)
    {
        const int listed = ::dup (fd);
        if (listed < 0)
            return errno;
        DIR* dir = ::fdopendir (listed);
        if (dir == nullptr)
        {
            const int error = errno;
            ::close (listed);
            return error;
        }

        std::vector<std::string> names;
        errno = 0;
        while (const auto* item = ::readdir (dir))
        {
            const std::string name (item->d_name);
            if (name != "." && name != "..")
                names.push_back (name);
        }
        const int readError = errno;
        ::closedir (dir);
        if (readError != 0)
            return readError;

        for (const auto& name : names)
            if (const int error = removeAt (fd, name, depth); error != 0)
                return error;
        return 0;
    }

    // Removes `name` inside the folder open as `at`, never following a link; 0 when it is gone.
    int removeAt (int at, const std::string& name, int depth)
    {
        int lastError = EAGAIN;
        for (int attempt = 0; attempt < attemptsPerName; ++attempt)
        {
            struct stat info {};
            if (::fstatat (at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? 0 : errno;

            if (! S_ISDIR (info.st_mode))
            {
                if (::unlinkat (at, name.c_str(), 0) == 0 || errno == ENOENT)
                    return 0;
                lastError = errno; // perhaps a folder by now: look again
                continue;
            }

            if (depth >= maxDepth)
                return ELOOP;

            const Descriptor folder (openFolderAt (at, name.c_str()));
            if (! folder.valid())
            {
                lastError = errno;
                if (lastError == ELOOP || lastError == ENOTDIR || lastError == ENOENT)
                    continue; // swapped for a link or a file meanwhile: that is removed as itself
                return lastError;
            }
            if (const int error = emptyFolder (folder.get(), depth + 1); error != 0)
                return error;
            if (::unlinkat (at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                return 0;
            lastError = errno; // something was put in meanwhile, or it is a link by now
        }
        return lastError;
    }

    juce::StringArray partsOf (const juce::String& path)
    {
        auto parts = juce::StringArray::fromTokens (path, "/", "");
        parts.removeEmptyStrings (false);
        return parts;
    }
} // namespace

SafeRemover::Removal SafeRemover::remove (const RemovalGuard& guard, const juce::String& entry)
{
    const auto verdict = guard.check (entry);
    if (! verdict.allowed)
    {
        if (verdict.absent || guard.provablyAbsent (entry))
            return { true, {} };
        return { false, verdict.reason };
    }

    // The folder of the table as the table spells it, then the entry's own folders below it.
    auto steps = partsOf (verdict.folder);
    const auto below = partsOf (verdict.path.substring (verdict.folder.length()));
    for (int i = 0; i + 1 < below.size(); ++i)
        steps.add (below[i]);
    const auto last = below[below.size() - 1].toStdString();

    auto at = std::make_unique<Descriptor> (::open ("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (! at->valid())
        return { false, "could not be removed: " + describe (errno) };

    for (const auto& step : steps)
    {
        const auto name = step.toStdString();
        auto next = std::make_unique<Descriptor> (openFolderAt (at->get(), name.c_str()));
        if (! next->valid())
        {
            const int error = errno;
            if (error == ENOENT)
                return { true, {} };
            struct stat info {};
            if (error == ELOOP || (::fstatat (at->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (info.st_mode)))
                return { false, "its folder is reached through a link" };
            return { false, "could not be removed: " + describe (error) };
        }
        at = std::move (next);
    }

    if (const int error = removeAt (at->get(), last, 0); error != 0)
        return { false, "could not be removed: " + describe (error) };
    return { true, {} };
}

} // namespace vsk
