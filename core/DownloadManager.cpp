#include "DownloadManager.h"

#include "ErrorMapping.h"
#include "Platform.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace vsk
{

namespace
{
    const char* const cancelledText = "Download cancelled.";

    // A stall of 30 s below 100 bytes/s ends the transfer like a cut connection, so a server
    // that stops sending cannot hold a worker for ever.
    constexpr long lowSpeedBytesPerSecond = 100;
    constexpr long lowSpeedSeconds = DownloadManager::connectionTimeoutMs / 1000;

    // The digest reads the file in large blocks: the hash, not the system calls, should be
    // what limits its speed.
    constexpr size_t digestBlockSize = 1 << 20;

    void initialiseCurlOnce()
    {
        // Thread-safe in this libcurl, but done once before any handle exists all the same.
        static const bool initialised = curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK;
        juce::ignoreUnused (initialised);
    }

    struct CurlHandleDeleter
    {
        void operator() (CURL* handle) const { curl_easy_cleanup (handle); }
    };

    struct HeaderListDeleter
    {
        void operator() (curl_slist* list) const { curl_slist_free_all (list); }
    };

    // One transfer's moving parts, shared with libcurl's callbacks. The body arrives in pieces
    // of libcurl's choosing; they are gathered into one chunk-sized buffer, and each full chunk
    // (and the tail at the end) is written and reported once.
    struct Transfer
    {
        Transfer (CURL* h, const juce::File& temporary, juce::int64 expected,
                  const DownloadManager::Progress& onProgress, std::atomic<bool>& cancelFlag)
            : handle (h), file (temporary), expectedSize (expected), progress (onProgress), cancel (cancelFlag)
        {
        }

        bool openOutput()
        {
            output = std::make_unique<juce::FileOutputStream> (file, DownloadManager::fileBufferSize);
            if (output->openedOk())
                return true;
            output.reset();
            writeFailed = true;
            return false;
        }

        // The total is settled when the body starts: the caller's expected size, else the
        // length the server announced, else unknown (0).
        void settleTotal()
        {
            if (totalSettled)
                return;
            totalSettled = true;
            if (expectedSize >= 1)
            {
                total = expectedSize;
                return;
            }
            curl_off_t length = -1;
            if (curl_easy_getinfo (handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
                total = static_cast<juce::int64> (length);
        }

        bool writeChunk()
        {
            if (filled == 0)
                return true;
            if (! output->write (buffer.getData(), filled))
            {
                writeFailed = true;
                return false;
            }
            received += static_cast<juce::int64> (filled);
            filled = 0;

            if (progress)
                progress (total > 0 ? juce::jmin (1.0, static_cast<double> (received) / static_cast<double> (total)) : 0.0,
                          received, total);
            return true;
        }

        // libcurl's write callback. Anything but the full count aborts the transfer.
        size_t take (const char* data, size_t count)
        {
            size_t taken = 0;
            while (taken < count)
            {
                if (filled == 0)
                {
                    // Before every chunk: the caller may have given up meanwhile.
                    if (cancel.load())
                    {
                        cancelled = true;
                        return 0;
                    }
                    settleTotal();
                    if (output == nullptr && ! openOutput())
                        return 0;
                }

                const auto piece = juce::jmin (count - taken, static_cast<size_t> (DownloadManager::chunkSize) - filled);
                std::memcpy (buffer.getData() + filled, data + taken, piece);
                filled += piece;
                taken += piece;

                if (filled == static_cast<size_t> (DownloadManager::chunkSize) && ! writeChunk())
                    return 0;
            }
            return count;
        }

        static size_t onData (char* data, size_t size, size_t count, void* user)
        {
            return static_cast<Transfer*> (user)->take (data, size * count);
        }

        // Called by libcurl also while it waits for the server, so a stalled transfer can be
        // cancelled too.
        static int onTick (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
        {
            auto& transfer = *static_cast<Transfer*> (user);
            if (! transfer.cancel.load())
                return 0;
            transfer.cancelled = true;
            return 1;
        }

        CURL* handle;
        juce::File file;
        juce::int64 expectedSize;
        const DownloadManager::Progress& progress;
        std::atomic<bool>& cancel;

        juce::HeapBlock<char> buffer { static_cast<size_t> (DownloadManager::chunkSize) };
        size_t filled = 0;
        juce::int64 received = 0;
        juce::int64 total = 0;
        bool totalSettled = false;
        std::unique_ptr<juce::FileOutputStream> output;
        bool cancelled = false;
        bool writeFailed = false;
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
    juce::TemporaryFile temporary (destination);

    const auto failHttp = [&] (long status)
    {
        result.error = ErrorMapping::downloadFailed;
        result.detail = "HTTP " + juce::String (static_cast<juce::int64> (status));
        log.write (Log::Level::Warn, "download", "failed: " + result.detail);
        return result;
    };
    const auto failWrite = [&]
    {
        result.error = ErrorMapping::downloadFailed;
        result.detail = "cannot write " + temporary.getFile().getFullPathName();
        return result;
    };
    const auto cancelled = [&]
    {
        result.error = cancelledText;
        return result;
    };

    if (cancel.load())
        return cancelled();

    initialiseCurlOnce();
    std::unique_ptr<CURL, CurlHandleDeleter> handle (curl_easy_init());
    if (handle == nullptr)
        return failHttp (0);
    auto* h = handle.get();

    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& line : juce::StringArray::fromLines (extraHeaders))
    {
        if (line.trim().isEmpty())
            continue;
        auto* extended = curl_slist_append (headers.get(), line.toRawUTF8());
        if (extended == nullptr)
            return failHttp (0);
        headers.release();
        headers.reset (extended);
    }

    Transfer transfer (h, temporary.getFile(), expectedSize, progress, cancel);

    curl_easy_setopt (h, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt (h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
    // Only the web's own schemes, for the first request and for every redirect.
    curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (h, CURLOPT_MAXREDIRS, static_cast<long> (maxRedirects));
    // An Authorization line of ours stays with the first host, port and scheme: libcurl drops
    // custom Authorization headers on a redirect elsewhere unless told otherwise, so it is
    // stated here rather than left to a default.
    curl_easy_setopt (h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (connectionTimeoutMs));
    curl_easy_setopt (h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond);
    curl_easy_setopt (h, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    // An error status ends the transfer before any of its body reaches the file.
    curl_easy_setopt (h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt (h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt (h, CURLOPT_BUFFERSIZE, static_cast<long> (chunkSize));
    curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt (h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt (h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (h, CURLOPT_XFERINFOFUNCTION, &Transfer::onTick);
    curl_easy_setopt (h, CURLOPT_XFERINFODATA, &transfer);

    const auto code = curl_easy_perform (h);

    long status = 0;
    curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &status);

    if (transfer.cancelled)
        return cancelled();
    if (transfer.writeFailed)
        return failWrite();

    // A body that started and was then cut short still ends the transfer: the shorter file is
    // kept and the checks reject it. Anything else without a usable answer is a failure.
    const bool bodyStarted = status >= 200 && status <= 299;
    if (status == 0 || status >= 400 || (code != CURLE_OK && ! bodyStarted))
        return failHttp (status);

    if (transfer.output == nullptr && ! transfer.openOutput())
        return failWrite();
    if (! transfer.writeChunk())
        return failWrite();

    transfer.output->flush();
    const bool written = transfer.output->getStatus().wasOk();
    transfer.output.reset();
    if (! written)
        return failWrite();

    if (! temporary.overwriteTargetFileWithTemporary())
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
        // A package without an expected digest is never accepted.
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
