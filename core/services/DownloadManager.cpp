#include "DownloadManager.h"

#include "DurableFile.h"
#include "ErrorMapping.h"
#include "HttpTransport.h"
#include "Platform.h"
#include "Utf8.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    const char* const cancelledText = "Download cancelled.";

    // The digest reads the file in large blocks: the hash, not the system calls, should be
    // what limits its speed.
    constexpr size_t digestBlockSize = 1 << 20;

    const char* const unfinishedSuffix = ".vsk-part";
    constexpr int maxHexDigits = 8; // what DurableFile::createUnderFreshName puts in a name

    // A fresh name for each try; only a sweep running at that very moment costs one.
    constexpr int maxClaimAttempts = 8;

    bool sameFile (const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // Takes an exclusive advisory lock without waiting for it: 0, or the error, EWOULDBLOCK
    // when someone else holds one.
    int lockWithoutWaiting (int fd)
    {
        int locked = 0;
        do
            locked = ::flock (fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        return locked == 0 ? 0 : errno;
    }

    // The file one transfer writes into. It is made with O_EXCL under a name nobody has taken,
    // so it is never a file or a link that was there before, and it is deleted again unless it
    // took the destination's place.
    //
    // From its creation until it is renamed or deleted it stays locked (flock, on a descriptor
    // of its own that no child process inherits): a second copy of the program, started while
    // this one downloads, sweeps away only unfinished files that nobody holds.
    class UnfinishedFile
    {
    public:
        explicit UnfinishedFile (const juce::File& destinationFile) : destination (destinationFile) {}

        ~UnfinishedFile()
        {
            // Removed while still locked: unlocked under its name, it would be any sweep's to
            // delete, and then the name anybody's to take.
            if (created)
                ::unlink (file.getFullPathName().toRawUTF8());
            release();
        }

        // Once create() has been tried, the name it tried last.
        const juce::File& getFile() const { return file; }

        // Creates it empty and locked, once.
        bool create()
        {
            if (created)
                return true;
            for (int attempt = 0; attempt < maxClaimAttempts; ++attempt)
            {
                juce::String path;
                const int fd = DurableFile::createUnderFreshName (destination.getFullPathName(), unfinishedSuffix,
                                                                  path);
                file = juce::File (path);
                if (fd < 0)
                    return false;
                if (claim (fd, path))
                {
                    held = fd;
                    created = true;
                    return true;
                }
                ::close (fd); // a sweep got there first; what it locked, it deletes
            }
            return false;
        }

        // One rename: the destination holds either its old content or the whole new file.
        bool replaceDestination()
        {
            if (! created || ::rename (file.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
                return false;
            created = false;
            release();
            return true;
        }

    private:
        // Between its creation and the lock, a sweep may have opened the new file, locked it
        // and deleted it. The file is ours only when it is locked and still the one its name
        // names. Where the file system keeps no locks, a sweep cannot take one either and
        // leaves the file alone.
        static bool claim (int fd, const juce::String& path)
        {
            if (lockWithoutWaiting (fd) == EWOULDBLOCK)
                return false;
            struct stat made {}, named {};
            return ::fstat (fd, &made) == 0 && made.st_nlink > 0 && ::lstat (path.toRawUTF8(), &named) == 0
                   && sameFile (made, named);
        }

        void release()
        {
            if (held >= 0)
                ::close (held);
            held = -1;
        }

        const juce::File destination;
        juce::File file;
        bool created = false;
        int held = -1; // the locked descriptor while the file exists under its unfinished name

        JUCE_DECLARE_NON_COPYABLE (UnfinishedFile)
    };

    // One transfer's moving parts, fed by the transport. Each piece is written straight from
    // the transport's own buffer, without a copy of ours; progress and the cancel check still
    // keep to whole chunks, so their pace does not depend on how the network cuts the body.
    struct Transfer
    {
        Transfer (UnfinishedFile& unfinishedFile, juce::int64 expected, const DownloadManager::Progress& onProgress,
                  std::atomic<bool>& cancelFlag)
            : unfinished (unfinishedFile), expectedSize (expected), progress (onProgress), cancel (cancelFlag)
        {
        }

        bool openOutput()
        {
            if (! unfinished.create())
            {
                writeFailed = true;
                return false;
            }
            output = std::make_unique<juce::FileOutputStream> (unfinished.getFile(), DownloadManager::fileBufferSize);
            if (output->openedOk())
                return true;
            output.reset();
            writeFailed = true;
            return false;
        }

        // Settled when the body starts. The total shown is the caller's expected size, else the
        // announced length, else unknown (0). Without an expected size, what may arrive at most is
        // the announced length (the connection keeps to it), else the hard cap.
        void settle (juce::int64 announced)
        {
            if (settled)
                return;
            settled = true;
            total = expectedSize >= 1 ? expectedSize : juce::jmax ((juce::int64) 0, announced);
            limit = announced >= 0 ? announced : DownloadManager::maxPackageBytes;
        }

        void report()
        {
            reported = received;
            if (progress)
                progress (total > 0 ? juce::jmin (1.0, static_cast<double> (received) / static_cast<double> (total)) : 0.0,
                          received, total);
        }

        // Split where a piece completes a chunk, so that each chunk is reported as it completes.
        bool write (const char* data, size_t count)
        {
            constexpr auto chunk = static_cast<juce::int64> (DownloadManager::chunkSize);
            while (count > 0)
            {
                // Before every chunk: the caller may have given up meanwhile.
                if (received % chunk == 0 && cancel.load())
                {
                    cancelled = true;
                    return false;
                }

                const auto piece = juce::jmin (count, static_cast<size_t> (chunk - received % chunk));
                if (! output->write (data, piece))
                {
                    writeFailed = true;
                    return false;
                }
                received += static_cast<juce::int64> (piece);
                data += piece;
                count -= piece;

                if (received % chunk == 0)
                    report();
            }
            return true;
        }

        // The transport's body sink; false ends the transfer.
        bool take (const char* data, size_t count, juce::int64 announced)
        {
            settle (announced);
            if (expectedSize < 1
                && (limit > DownloadManager::maxPackageBytes || received + static_cast<juce::int64> (count) > limit))
            {
                oversized = true;
                return false;
            }

            if (cancel.load())
            {
                cancelled = true;
                return false;
            }
            if (output == nullptr && ! openOutput())
                return false;
            if (! write (data, count))
                return false;

            if (expectedSize >= 1 && received > expectedSize)
            {
                beyondExpected = true;
                return false;
            }
            return true;
        }

        // Reports the tail after the last whole chunk and closes the file. Not synced to the disk:
        // a package is checked by size and digest before use and fetched again when it is lost,
        // and a sync costs seconds per GiB. A write that fails while the stream closes leaves
        // the file short, which is what the size comparison catches.
        bool finish()
        {
            if (output == nullptr && ! openOutput())
                return false;
            if (received != reported)
                report();
            const bool fine = output->getStatus().wasOk();
            output.reset();
            return fine && unfinished.getFile().getSize() == received;
        }

        UnfinishedFile& unfinished;
        juce::int64 expectedSize;
        const DownloadManager::Progress& progress;
        std::atomic<bool>& cancel;

        juce::int64 received = 0;
        juce::int64 reported = 0;
        juce::int64 total = 0;
        juce::int64 limit = DownloadManager::maxPackageBytes;
        bool settled = false;
        std::unique_ptr<juce::FileOutputStream> output;
        bool cancelled = false;
        bool writeFailed = false;
        bool oversized = false;
        bool beyondExpected = false; // stopped with more than the expected size in hand
    };
} // namespace

DownloadManager::DownloadManager (Log& logToUse)
    : log (logToUse)
{
}

DownloadManager::Result DownloadManager::download (const juce::String& url, const juce::String& extraHeaders,
                                                   const juce::File& destination, juce::int64 expectedSize,
                                                   const Progress& progress, std::atomic<bool>& cancel)
{
    Result result;
    destination.getParentDirectory().createDirectory();

    // Deleted when it goes out of scope unless it has replaced the destination.
    UnfinishedFile unfinished (destination);

    const auto fail = [&] (const juce::String& detail)
    {
        result.error = ErrorMapping::downloadFailed;
        result.detail = detail;
        log.write (Log::Level::Warn, "download", "failed: " + result.detail);
        return result;
    };
    const auto failWrite = [&]
    {
        result.error = ErrorMapping::downloadFailed;
        result.detail = "cannot write " + unfinished.getFile().getFullPathName();
        return result;
    };
    const auto cancelled = [&]
    {
        result.error = cancelledText;
        return result;
    };

    if (cancel.load())
        return cancelled();

    Transfer transfer (unfinished, expectedSize, progress, cancel);

    HttpTransport::Request request;
    request.url = url;
    request.headers = extraHeaders;
    request.connectTimeoutMs = connectionTimeoutMs;
    // A stall of 30 s below 100 bytes/s ends the transfer like a cut connection, so a server
    // that stops sending cannot hold a worker for ever; a slow but moving one is not cut.
    request.stallSeconds = connectionTimeoutMs / 1000;
    request.maxRedirects = maxRedirects;
    // An error status ends the transfer before any of its body reaches the file.
    request.failOnErrorStatus = true;
    request.receiveBufferBytes = chunkSize;
    request.abort = &cancel;

    const auto answer = HttpTransport::exchange (request, [&transfer] (const char* data, size_t size, juce::int64 announced)
                                                 { return transfer.take (data, size, announced); });
    const auto status = answer.status;

    if (transfer.cancelled || answer.outcome == HttpTransport::Outcome::aborted)
        return cancelled();
    if (transfer.writeFailed)
        return failWrite();
    if (transfer.oversized)
        return fail ("more than " + juce::String (juce::jmin (transfer.limit, maxPackageBytes)) + " bytes");

    if (transfer.beyondExpected)
        log.write (Log::Level::Warn, "download",
                   "stopped: more than the expected " + juce::String (expectedSize) + " bytes");

    // A body that started and was then cut short still ends the transfer: the shorter file is
    // kept and the checks reject it, as they reject one stopped for being too long. Anything
    // else without a usable answer is a failure.
    const bool bodyStarted = status >= 200 && status <= 299;
    if (! transfer.beyondExpected && (status == 0 || status >= 400 || (! answer.complete() && ! bodyStarted)))
        return fail ("HTTP " + juce::String (status));

    if (! transfer.finish())
        return failWrite();

    if (! unfinished.replaceDestination())
    {
        result.error = ErrorMapping::downloadFailed;
        result.detail = "rename failed";
        return result;
    }

    result.ok = true;
    result.file = destination;
    log.write (Log::Level::Info, "download",
               "completed " + destination.getFileName() + " (" + juce::String (destination.getSize()) + " bytes)");
    return result;
}

juce::File DownloadManager::fileInFolder (const juce::File& folder, const juce::String& serverName,
                                          const juce::String& builtInName)
{
    const auto lastComponent = [] (const juce::String& name)
    { return name.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("\\", false, false); };

    // A name of dots alone would be a folder reference or, like "...", a file that JUCE's
    // folder listings (and so every clean-up built on them) never see.
    auto name = lastComponent (serverName);
    if (name.isEmpty() || name.containsOnly ("."))
        name = lastComponent (builtInName);

    // Joined as text: juce::File::getChildFile would read a leading "~" as somebody's home folder.
    return juce::File (folder.getFullPathName() + juce::File::getSeparatorString() + name);
}

bool DownloadManager::isUnfinishedName (const juce::String& fileName)
{
    if (! fileName.endsWith (unfinishedSuffix))
        return false;
    // "<destination's name>.<hex>" is left: the name before the last dot must not be empty.
    const auto rest = fileName.dropLastCharacters ((int) std::strlen (unfinishedSuffix));
    const auto dot = rest.lastIndexOfChar ('.');
    const auto hex = rest.substring (dot + 1);
    return dot > 0 && hex.isNotEmpty() && hex.length() <= maxHexDigits && hex.containsOnly ("0123456789abcdef");
}

int DownloadManager::removeUnfinished (const juce::File& folder)
{
    // The folder itself is not followed either if it is a link.
    const int descriptor = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    DIR* listing = ::fdopendir (descriptor);
    if (listing == nullptr)
    {
        ::close (descriptor);
        return 0;
    }

    // Listed first and removed afterwards: a folder changed while it is read may skip entries.
    // Names stay bytes; only the test reads them as text (decoding keeps every ASCII byte, so
    // the suffix it looks for is the one on the disk).
    std::vector<std::string> names;
    while (const auto* entry = ::readdir (listing))
        if (isUnfinishedName (Utf8::decode (entry->d_name)))
            names.emplace_back (entry->d_name);

    int removed = 0;
    for (const auto& name : names)
    {
        // A link or a folder of that name is nothing a transfer made, and is never opened.
        struct stat listed {};
        if (::fstatat (descriptor, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 || ! S_ISREG (listed.st_mode))
            continue;

        // Opened without following a link or waiting on a pipe, should either have taken the
        // name meanwhile, and held only for the lock test.
        const int fd = ::openat (descriptor, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;

        // A transfer that is still writing holds the lock. Taken, the lock keeps a new transfer
        // off this file until the name is gone (see UnfinishedFile::claim), and the name must
        // still be the file that was locked. unlinkat removes a name, never what a link points to.
        struct stat opened {}, named {};
        if (::fstat (fd, &opened) == 0 && S_ISREG (opened.st_mode) && sameFile (opened, listed)
            && lockWithoutWaiting (fd) == 0
            && ::fstatat (descriptor, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile (opened, named)
            && ::unlinkat (descriptor, name.c_str(), 0) == 0)
            ++removed;
        ::close (fd);
    }
    ::closedir (listing); // closes descriptor too

    if (removed > 0)
        log.write (Log::Level::Info, "download",
                   "removed " + juce::String (removed) + " unfinished download" + (removed == 1 ? "" : "s") + " of an earlier run");
    return removed;
}

juce::String DownloadManager::sha256Of (const juce::File& file)
{
    juce::FileInputStream input (file);
    if (! input.openedOk())
        return {};

    std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context (EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context == nullptr || EVP_DigestInit_ex (context.get(), EVP_sha256(), nullptr) != 1)
        return {};

    juce::HeapBlock<char> block (digestBlockSize);
    for (;;)
    {
        const auto count = input.read (block.getData(), static_cast<int> (digestBlockSize));
        if (count <= 0)
            break;
        if (EVP_DigestUpdate (context.get(), block.getData(), static_cast<size_t> (count)) != 1)
            return {};
    }
    // A read error looks like the end of the file to the loop; it must not pass for a digest.
    if (input.getStatus().failed())
        return {};

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex (context.get(), digest, &length) != 1)
        return {};
    return juce::String::toHexString (digest, static_cast<int> (length), 0).toLowerCase();
}

bool DownloadManager::verifyChecksum (const juce::File& file, const juce::String& sha256, juce::int64 size,
                                      juce::String& detail)
{
    if (! file.existsAsFile())
    {
        detail = "file missing";
        return false;
    }

    if (size >= 1 && file.getSize() != size)
    {
        detail = "size " + juce::String (file.getSize()) + " != expected " + juce::String (size);
        file.deleteFile();
        return false;
    }

    const auto expected = sha256.trim();
    if (expected.isEmpty())
    {
        // Without a digest to compare with, nothing ties the file to what the vendor published.
        detail = "the server supplied no checksum";
        file.deleteFile();
        return false;
    }

    if (sha256Of (file) != expected.toLowerCase())
    {
        detail = "sha256 mismatch";
        file.deleteFile();
        return false;
    }

    detail = "sha256 ok";
    return true;
}

bool DownloadManager::verifySignature (const juce::File& file, const SignatureInfo& expected, juce::String& detail)
{
    if (platform().verifyInstallerSignature (file, expected, detail))
        return true;
    file.deleteFile();
    return false;
}

} // namespace vsk
