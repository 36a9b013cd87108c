#pragma once

#include "Log.h"
#include "Models.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace vsk
{

// Fetches one installer package over HTTP(S) into a given file, and checks a downloaded
// package before anything runs it: existence, size, SHA-256 digest and code signature.
//
// A failed or cancelled download leaves the destination as it was: the data goes to a
// temporary file beside it, which replaces the destination only when the transfer has ended.
// A package that fails a check is deleted at once (unless it is already missing).
//
// It keeps no state of its own, so one instance serves one download after another; every
// call runs on, and blocks, the caller's worker thread.
class DownloadManager
{
public:
    struct Result
    {
        bool ok = false;      // the file is complete at the destination
        juce::File file;      // the destination after success; default otherwise
        juce::String error;   // text for the user when not ok
        juce::String detail;  // technical reason for the log when not ok; empty after a cancellation
    };

    // Called on the downloading thread once per chunk: fraction of the total (0 when no total
    // is known), bytes received so far, total (expected size or announced length, else 0).
    using Progress = std::function<void (double fraction, juce::int64 received, juce::int64 total)>;

    static constexpr int chunkSize = 262144;
    static constexpr int fileBufferSize = 16384;
    static constexpr int connectionTimeoutMs = 30000;
    static constexpr int maxRedirects = 3;
    // What a package may grow to when neither the caller nor the server gives its size.
    static constexpr juce::int64 maxPackageBytes = (juce::int64) 32 << 30;

    explicit DownloadManager (Log& log);

    // extraHeaders: header lines each ending in CR LF (may be empty). expectedSize: 0 or less
    // when unknown. cancel is read before every chunk and while connecting and waiting for
    // data, never written. A body without announced length may not grow past expectedSize
    // (or maxPackageBytes without it): the transfer then fails and nothing is kept.
    Result download (const juce::String& url, const juce::String& extraHeaders, const juce::File& destination,
                     juce::int64 expectedSize, const Progress& progress, std::atomic<bool>& cancel);

    // The SHA-256 of the whole file as 64 lower-case hexadecimal digits; empty when the file
    // cannot be read.
    static juce::String sha256Of (const juce::File& file);

    // Existence, then size (when size >= 1), then presence of a digest, then the digest itself.
    // Any failure but the first deletes the file.
    static bool verifyChecksum (const juce::File& file, const juce::String& sha256, juce::int64 size,
                                juce::String& detail);

    // Where a package whose name the server sent is saved: always directly inside folder. Only
    // the part of serverName after its last "/" or "\\" is used; when that is empty or only
    // dots, the same part of builtInName.
    static juce::File fileInFolder (const juce::File& folder, const juce::String& serverName,
                                    const juce::String& builtInName);

    // The platform's package signature check; a rejected package is deleted.
    static bool verifySignature (const juce::File& file, const SignatureInfo& expected, juce::String& detail);

private:
    Log& log;

    JUCE_DECLARE_NON_COPYABLE (DownloadManager)
};

} // namespace vsk
