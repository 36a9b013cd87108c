#pragma once

#include <juce_graphics/juce_graphics.h>

#include <atomic>

namespace vsk
{

// Turns the bytes of a product picture into pixels without trusting anything the bytes claim.
// A picture host is outside our control: a few hundred bytes can declare a frame of gigabytes,
// and a progressive JPEG can repeat one refinement scan thousands of times to keep a decoder
// busy for minutes. So the size is read by the same decoder that decodes, every bound is
// checked before the first pixel is produced, the scan count is watched while decoding, and a
// stop request ends a decode part-way. Only PNG and JPEG are accepted; everything else (GIF
// above all, whose JUCE decoder reads past its buffers on truncated data) is refused.
//
// Pure: no state, callable from any thread at the same time.
class PictureDecoder
{
public:
    struct Limits
    {
        int maxSide = 2048;                      // pixels, width and height alike
        juce::int64 maxPixels = 2048 * 2048;     // width times height
        int maxScans = 64;                       // a progressive JPEG's scans; ordinary files have about 10
        size_t maxPngChunkBytes = 1024 * 1024;   // an ancillary PNG chunk larger than this is refused
        size_t maxJpegWorkBytes = 96 * 1024 * 1024; // the JPEG decoder's own working memory
    };

    enum class Outcome
    {
        decoded,
        notAPicture, // neither PNG nor JPEG, or nothing at all: an error page, say
        refused,     // a PNG or JPEG beyond the bounds, damaged, or of a kind we do not show
        stopped      // the stop flag was raised
    };

    struct Result
    {
        juce::Image image;    // valid exactly when the picture was decoded
        Outcome outcome = Outcome::refused;
        juce::String problem; // why not, in words for the log; empty on success

        bool succeeded() const { return image.isValid(); }
    };

    // `boxToFit`: the box, in pixels, that the caller will scale the picture into with its
    // proportions kept, or (0, 0) for the full picture. A JPEG is then decoded at the smallest
    // of its eighths (1/8, 2/8 ... 8/8) that still fills that box, which costs a fraction of a
    // full decode; the bounds still apply to the size the file declares.
    // `stop` (may be null) ends the decode with a problem once it becomes true.
    static Result decode (const void* data, size_t size, const Limits& limits,
                          juce::Point<int> boxToFit = {}, const std::atomic<bool>* stop = nullptr);

    static bool looksLikePng (const void* data, size_t size);
    static bool looksLikeJpeg (const void* data, size_t size);
};

} // namespace vsk
