#pragma once

#include "Log.h"
#include "Models.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace vsk
{

// Brings an installer package onto this computer and decides whether it may be run: nothing
// the server sends is trusted until its size, digest and signature have been checked.
//
// The destination only ever holds a finished transfer: bytes land in a file of their own next
// to it, which takes its place at the end, so a cancel or a broken connection leaves whatever
// was there before. A package that fails a check does not stay on disk for anything to run
// later. Only a process that dies during a transfer leaves its unfinished file behind; those
// carry a name no other file has, so the next start can clear them (removeUnfinished). A
// transfer locks its unfinished file for as long as the file exists, so a second copy of the
// program, started while the first one downloads, clears only what a dead process left.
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

    // extraHeaders: complete "Name: value" lines, each closed by CR LF, or nothing.
    // expectedSize: the grant's size, or 0 or less when the grant gives none. cancel is read before every chunk and while connecting and waiting for
    // data, never written. With an expected size the transfer stops at the first piece that
    // takes it past that size, announced or not: what arrived is kept, so the size check
    // rejects it, and a server cannot fill the disk behind a small grant. Without one, a body
    // may not grow past its announced length, or maxPackageBytes when it announces none: the
    // transfer then fails and nothing is kept.
    Result download (const juce::String& url, const juce::String& extraHeaders, const juce::File& destination,
                     juce::int64 expectedSize, const Progress& progress, std::atomic<bool>& cancel);

    // Lower-case hex SHA-256 of the file's contents, streamed; empty when the file cannot be
    // read, so a read error can never pass for a matching digest.
    static juce::String sha256Of (const juce::File& file);

    // Existence, then size (when size >= 1), then presence of a digest, then the digest itself.
    // Any failure but the first deletes the file.
    [[nodiscard]] static bool verifyChecksum (const juce::File& file, const juce::String& sha256, juce::int64 size,
                                juce::String& detail);

    // Where a package whose name the server sent is saved: always directly inside folder. Only
    // the part of serverName after its last "/" or "\\" is used; when that is empty or only
    // dots, the same part of builtInName.
    static juce::File fileInFolder (const juce::File& folder, const juce::String& serverName,
                                    const juce::String& builtInName);

    // The platform's package signature check; a rejected package is deleted.
    [[nodiscard]] static bool verifySignature (const juce::File& file, const SignatureInfo& expected, juce::String& detail);

    // Whether a file bears the name a transfer writes under until it is complete. That file lies
    // beside the destination as "<destination's name>.<hex>.vsk-part", each transfer taking a
    // name not yet in use.
    static bool isUnfinishedName (const juce::String& fileName);

    // Deletes the unfinished files that transfers left in folder when their process died: only
    // regular files named as above, directly inside it, never through a link, and only those
    // whose lock it can take at once. A transfer still running, in this process or another,
    // holds its file's lock and keeps its file; the sweep never waits for a lock. Logs and
    // returns how many it deleted.
    int removeUnfinished (const juce::File& folder);

private:
    Log& log;

    JUCE_DECLARE_NON_COPYABLE (DownloadManager)
};

} // namespace vsk
