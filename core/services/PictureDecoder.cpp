/*
 * Decodes PNG and JPEG data held in memory into JUCE images, refusing pictures whose size breaks
 * the caller's limits and ending early when the caller's stop flag is set. decode picks the format
 * from the leading bytes and hands off to decodePng or decodeJpeg. Each of those fills a plain-C
 * job struct, runs a start function that reads the header, checks the size and sets the output
 * pixel layout, then a rows function that writes into a JUCE bitmap. It then turns the job's stop
 * reason, refusal text or library message into the Result. The library callbacks reach the job
 * only through the error, progress or io pointers the libraries hand back.
 */
#include "PictureDecoder.h"

#include "Utf8.h"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>

// The decoders report a fatal error by jumping back to where the decode began. Everything
// between a setjmp and its longjmp is therefore plain C state held in the structs below, never
// a C++ object with a destructor, and each jump target lives in a function of its own whose
// locals are not changed after the jump point.

namespace vsk
{

namespace
{
    constexpr unsigned char pngSignature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

    // Why a JPEG decode ended early; jpegWatch records it before jumping, so the jump target can
    // tell a requested stop or too many scans from a library failure.
    enum class Stop
    {
        none,
        failed,
        tooManyScans,
        stopRequested
    };

    // Example: 640 and 480 give "640 x 480 pixels".
    juce::String describeSize (juce::int64 width, juce::int64 height)
    {
        return juce::String (width) + " x " + juce::String (height) + " pixels";
    }

    // A size the limits allow; otherwise why not.
    juce::String checkSize (juce::int64 width, juce::int64 height, const PictureDecoder::Limits& limits)
    {
        // Checked in order: empty, then each side, then the total. With maxSide 10000 and
        // maxPixels 50000000, a picture of 8000 x 8000 passes the side test but fails on its
        // 64000000 pixels.
        if (width <= 0 || height <= 0)
            return "no pixels";
        if (width > limits.maxSide || height > limits.maxSide)
            return describeSize (width, height) + ", more than " + juce::String (limits.maxSide) + " a side";
        if (width * height > limits.maxPixels)
            return describeSize (width, height) + ", more than " + juce::String (limits.maxPixels) + " in all";
        return {};
    }

    // No C++ object may stay alive across a call into a decoder (see above), so the check hands
    // its reason back as plain characters.
    bool sizeAllowed (juce::int64 width, juce::int64 height, const PictureDecoder::Limits& limits, char* refusal,
                      size_t refusalSize)
    {
        const auto problem = checkSize (width, height, limits);
        // An allowed size writes an empty string, so refusal[0] stays 0, which the callers read as
        // no refusal; a long reason is cut to fit the buffer.
        std::snprintf (refusal, refusalSize, "%s", problem.toRawUTF8());
        return problem.isEmpty();
    }

    //==========================================================================
    struct JpegErrors
    {
        jpeg_error_mgr base; // first, so the library's pointer to it is a pointer to us
        // Set by jpegStart and jpegRows, each in its own frame; jpegFail and jpegWatch jump to it.
        std::jmp_buf jump;
        // The library's text for the last fatal error, shown to the caller after "damaged JPEG: ".
        char message[JMSG_LENGTH_MAX];
    };

    struct JpegWatch
    {
        jpeg_progress_mgr base; // first, as above
        int maxScans;
        // The caller's stop flag; may be null, in which case only the scan limit can end the
        // decode here.
        const std::atomic<bool>* stop;
        // Stays none unless jpegWatch itself jumps, so an ordinary library failure is reported as
        // failed.
        Stop reason;
    };

    struct JpegJob
    {
        jpeg_decompress_struct info;
        JpegErrors errors;
        JpegWatch watch;
        // Lets decodeJpeg destroy the decompressor only once jpeg_create_decompress has made it.
        bool created;
        Stop reason;
    };

    // Replaces the library's exit on a fatal error: the message is formatted into the job first,
    // then control jumps back to the most recent setjmp instead of returning into the library.
    [[noreturn]] void jpegFail (j_common_ptr info)
    {
        auto* errors = reinterpret_cast<JpegErrors*> (info->err);
        (*info->err->format_message) (info, errors->message);
        std::longjmp (errors->jump, 1);
    }

    void jpegQuiet (j_common_ptr) {} // damaged data is decoded as far as it goes, without a word on stderr

    // Called by the library between rows and between the scans it takes in.
    void jpegWatch (j_common_ptr info)
    {
        auto* watch = reinterpret_cast<JpegWatch*> (info->progress);
        const auto scan = reinterpret_cast<j_decompress_ptr> (info)->input_scan_number;

        // The scan limit is checked before the stop flag, so a file over the limit reports
        // tooManyScans even when a stop was also asked for. Example: with maxScans 10, the watch
        // stops the decode once the library reports scan 11.
        if (scan > watch->maxScans)
            watch->reason = Stop::tooManyScans;
        else if (watch->stop != nullptr && watch->stop->load())
            watch->reason = Stop::stopRequested;
        else
            return;

        std::longjmp (reinterpret_cast<JpegErrors*> (info->err)->jump, 1);
    }

    // Reads the header; on success the decompressor is started at the chosen scale.
    // The returned text says why not.
    bool jpegStart (JpegJob& job, const void* data, size_t size, const PictureDecoder::Limits& limits,
                    juce::Point<int> boxToFit, char* refusal, size_t refusalSize)
    {
        auto& info = job.info;
        // setjmp returns 0 when first called; after a jump it returns nonzero, and the reason is
        // the watch's if the watch jumped, otherwise failed.
        if (setjmp (job.errors.jump) != 0)
        {
            job.reason = job.watch.reason != Stop::none ? job.watch.reason : Stop::failed;
            return false;
        }

        jpeg_create_decompress (&info);
        job.created = true;
        // Caps the memory the library may use for its own work on this picture.
        info.mem->max_memory_to_use = static_cast<long> (limits.maxJpegWorkBytes);
        // Set before the header is read, so the watch also runs while jpeg_start_decompress takes
        // in the scans.
        info.progress = &job.watch.base;
        jpeg_mem_src (&info, static_cast<const unsigned char*> (data), static_cast<unsigned long> (size));

        if (jpeg_read_header (&info, TRUE) != JPEG_HEADER_OK)
        {
            std::snprintf (refusal, refusalSize, "no JPEG header");
            return false;
        }

        // Checked before any image buffer is made; a refusal here leaves the reason at none, so
        // the caller sees the refusal text.
        if (! sizeAllowed (info.image_width, info.image_height, limits, refusal, refusalSize))
            return false;

        // Refused with a text of its own, like an oversized picture.
        if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
        {
            std::snprintf (refusal, refusalSize, "a CMYK JPEG");
            return false;
        }

        // JUCE's RGB pixels lie in memory as blue, green, red on this platform.
        info.out_color_space = JCS_EXT_BGR;

        // Picks the smallest eighth that still covers the box, clamped to 1..8 so the picture is
        // never enlarged. Example: 4000 x 3000 into 500 x 500 gives min (0.125, 0.1667) = 0.125,
        // ceil (1 - 1e-9) = 1, so 1/8 and 500 x 375; the 1e-9 keeps an exact eighth from rounding
        // up. A box with a zero side decodes at full size.
        if (boxToFit.x > 0 && boxToFit.y > 0)
        {
            const auto scale = juce::jmin ((double) boxToFit.x / info.image_width, (double) boxToFit.y / info.image_height);
            info.scale_num = (unsigned int) juce::jlimit (1, 8, (int) std::ceil (scale * 8.0 - 1.0e-9));
            info.scale_denom = 8;
        }

        jpeg_start_decompress (&info); // takes in every scan of a progressive file, under the watch
        return true;
    }

    bool jpegRows (JpegJob& job, juce::uint8* pixels, int lineStride)
    {
        auto& info = job.info;
        // A jump may only land in a function that has not returned yet, so this frame sets its own
        // target instead of reusing jpegStart's.
        if (setjmp (job.errors.jump) != 0)
        {
            job.reason = job.watch.reason != Stop::none ? job.watch.reason : Stop::failed;
            return false;
        }

        while (info.output_scanline < info.output_height)
        {
            // Each row goes straight into the image at its own line; output_scanline moves on by
            // one per row read.
            JSAMPROW row = pixels + (size_t) info.output_scanline * (size_t) lineStride;
            // A short read leaves the reason at none and no refusal text, so the caller sees
            // "damaged JPEG".
            if (jpeg_read_scanlines (&info, &row, 1) != 1)
                return false;
        }

        // Errors raised while finishing also land on this function's jump target.
        jpeg_finish_decompress (&info);
        return true;
    }

    PictureDecoder::Result decodeJpeg (const void* data, size_t size, const PictureDecoder::Limits& limits,
                                       juce::Point<int> boxToFit, const std::atomic<bool>* stop)
    {
        auto job = std::make_unique<JpegJob>();
        // Zeroing makes created false, both reasons Stop::none (its first value) and the message
        // empty before anything else runs.
        std::memset (job.get(), 0, sizeof (JpegJob));
        // The error manager has to be in place before jpeg_create_decompress, which reports its
        // own failures through it.
        job->info.err = jpeg_std_error (&job->errors.base);
        job->errors.base.error_exit = jpegFail;
        job->errors.base.output_message = jpegQuiet;
        job->watch.base.progress_monitor = jpegWatch;
        job->watch.maxScans = limits.maxScans;
        job->watch.stop = stop;

        PictureDecoder::Result result;
        char refusal[256] = {};

        if (jpegStart (*job, data, size, limits, boxToFit, refusal, sizeof (refusal)))
        {
            // The size comes from the output dimensions, which already reflect the scale chosen in
            // jpegStart.
            juce::Image image (juce::Image::RGB, (int) job->info.output_width, (int) job->info.output_height, false);
            {
                // The BitmapData lives in this frame, outside jpegRows, so a jump never skips its
                // destructor.
                const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
                if (jpegRows (*job, pixels.data, pixels.lineStride))
                    result.image = image;
            }
        }

        // Only a decoded or stopped picture sets the outcome here; any other failure keeps
        // Result's default outcome.
        if (result.succeeded())
            result.outcome = PictureDecoder::Outcome::decoded;
        else if (job->reason == Stop::stopRequested)
            result.outcome = PictureDecoder::Outcome::stopped;

        if (! result.succeeded())
        {
            // A refusal from jpegStart leaves the reason at none, so its text is used; library
            // failures carry the library's own message.
            switch (job->reason)
            {
                case Stop::tooManyScans:  result.problem = "more than " + juce::String (limits.maxScans) + " scans"; break;
                case Stop::stopRequested: result.problem = "stopped"; break;
                case Stop::failed:        result.problem = "damaged JPEG: " + Utf8::decode (job->errors.message); break;
                case Stop::none:          result.problem = refusal[0] != 0 ? Utf8::decode (refusal) : "damaged JPEG"; break;
            }
        }

        // Runs on every path, including after a jump, since the job outlives both jump targets.
        if (job->created)
            jpeg_destroy_decompress (&job->info);
        return result;
    }

    //==========================================================================
    struct PngJob
    {
        png_structp png;
        png_infop info;
        const unsigned char* data;
        size_t size;
        // Bytes already handed to the library; pngRead's check keeps offset + length within size.
        size_t offset;
        const std::atomic<bool>* stop;
        // Set by pngRows when it sees the stop flag; it makes the outcome stopped.
        bool stopped;
        // Filled by pngFail with the library's reason, shown after "PNG: ".
        char message[256];
    };

    // Copies the library's message into the job, then jumps to the jmpbuf set by pngStart or
    // pngRows.
    [[noreturn]] void pngFail (png_structp png, png_const_charp message)
    {
        auto* job = static_cast<PngJob*> (png_get_error_ptr (png));
        std::snprintf (job->message, sizeof (job->message), "%s", message != nullptr ? message : "");
        png_longjmp (png, 1);
    }

    void pngQuiet (png_structp, png_const_charp) {}

    void pngRead (png_structp png, png_bytep out, size_t length)
    {
        auto* job = static_cast<PngJob*> (png_get_io_ptr (png));
        // Comparing with size - offset rather than offset + length cannot wrap, since offset never
        // exceeds size. Example: 100 bytes, offset 90, a request for 16 is refused and reaches
        // pngFail.
        if (length > job->size - job->offset)
            png_error (png, "the data end before the picture does");
        std::memcpy (out, job->data + job->offset, length);
        job->offset += length;
    }

    // Reads the header and sets up the conversion to JUCE's pixel layout; false with the
    // reason in job.message (or in `refusal`) when the picture is not to be decoded.
    bool pngStart (PngJob& job, const PictureDecoder::Limits& limits, png_uint_32& width, png_uint_32& height,
                   bool& withAlpha, int& passes, char* refusal, size_t refusalSize)
    {
        auto* png = job.png;
        auto* info = job.info;
        if (setjmp (png_jmpbuf (png)) != 0)
            return false;

        png_set_read_fn (png, &job, pngRead);
        // Set before png_read_info, so the library rejects larger dimensions itself, through
        // pngFail, while reading the header.
        png_set_user_limits (png, (png_uint_32) limits.maxSide, (png_uint_32) limits.maxSide);
        png_set_chunk_malloc_max (png, limits.maxPngChunkBytes);
        png_set_chunk_cache_max (png, 64); // text, palettes and the like a picture does not need thousands of
        png_read_info (png, info);

        int bitDepth = 0, colourType = 0;
        png_get_IHDR (png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);

        if (! sizeAllowed (width, height, limits, refusal, refusalSize))
            return false;

        const bool transparency = png_get_valid (png, info, PNG_INFO_tRNS) != 0;
        // A tRNS chunk also counts as alpha, so a palette or grey picture with transparent entries
        // becomes ARGB.
        withAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || transparency;

        // The transforms below bring every colour type and depth to 8 bits per channel in blue,
        // green, red order, plus alpha where there is any.
        if (colourType == PNG_COLOR_TYPE_PALETTE)
            png_set_palette_to_rgb (png);
        if ((colourType & PNG_COLOR_MASK_COLOR) == 0)
        {
            if (bitDepth < 8)
                png_set_expand_gray_1_2_4_to_8 (png);
            png_set_gray_to_rgb (png);
        }
        if (transparency)
            png_set_tRNS_to_alpha (png);
        if (bitDepth == 16)
            png_set_strip_16 (png);
        png_set_bgr (png); // JUCE's pixels lie in memory as blue, green, red (and alpha) on this platform

        // One pass for a plain picture, seven for an interlaced one; pngRows reads every row once
        // per pass.
        passes = png_set_interlace_handling (png);
        png_read_update_info (png, info);

        // After the transforms each row must hold 3 or 4 bytes a pixel; a picture 100 wide with
        // alpha must give 400 bytes.
        if (png_get_rowbytes (png, info) != (size_t) width * (withAlpha ? 4u : 3u))
        {
            std::snprintf (refusal, refusalSize, "an unexpected PNG pixel layout");
            return false;
        }
        return true;
    }

    bool pngRows (PngJob& job, juce::uint8* pixels, int lineStride, png_uint_32 height, int passes)
    {
        auto* png = job.png;
        if (setjmp (png_jmpbuf (png)) != 0)
            return false;

        for (int pass = 0; pass < passes; ++pass)
        {
            for (png_uint_32 y = 0; y < height; ++y)
            {
                // The flag is checked before every row, so a stop lands between rows, even within
                // an interlaced pass.
                if (job.stop != nullptr && job.stop->load())
                {
                    job.stopped = true;
                    return false;
                }
                png_read_row (png, pixels + (size_t) y * (size_t) lineStride, nullptr);
            }
        }
        return true;
    }

    PictureDecoder::Result decodePng (const void* data, size_t size, const PictureDecoder::Limits& limits,
                                      const std::atomic<bool>* stop)
    {
        PictureDecoder::Result result;

        // Zeroed so offset starts at 0, stopped is false and message is empty before the library
        // sees the job.
        PngJob job {};
        job.data = static_cast<const unsigned char*> (data);
        job.size = size;
        job.stop = stop;
        job.png = png_create_read_struct (PNG_LIBPNG_VER_STRING, &job, pngFail, pngQuiet);
        if (job.png == nullptr)
        {
            result.problem = "no PNG decoder";
            return result;
        }
        job.info = png_create_info_struct (job.png);
        if (job.info == nullptr)
        {
            // Only the read struct exists at this point, so only it is destroyed.
            png_destroy_read_struct (&job.png, nullptr, nullptr);
            result.problem = "no PNG decoder";
            return result;
        }

        png_uint_32 width = 0, height = 0;
        bool withAlpha = false;
        int passes = 1;
        char refusal[256] = {};

        if (pngStart (job, limits, width, height, withAlpha, passes, refusal, sizeof (refusal)))
        {
            // The image is cleared and opened for reading and writing, so each pass of an
            // interlaced picture writes into rows that already hold the earlier passes.
            juce::Image image (withAlpha ? juce::Image::ARGB : juce::Image::RGB, (int) width, (int) height, true);
            bool decoded = false;
            {
                // After decoding, straight alpha is turned into JUCE's premultiplied form pixel by
                // pixel; a red of 200 at alpha 128 becomes about 100.
                const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readWrite);
                decoded = pngRows (job, pixels.data, pixels.lineStride, height, passes);

                // JUCE keeps colours multiplied by their alpha; PNG keeps them straight.
                if (decoded && withAlpha)
                    for (int y = 0; y < pixels.height; ++y)
                        for (int x = 0; x < pixels.width; ++x)
                            reinterpret_cast<juce::PixelARGB*> (pixels.getPixelPointer (x, y))->premultiply();
            }
            if (decoded)
            {
                result.image = image;
                result.outcome = PictureDecoder::Outcome::decoded;
            }
        }
        // A stop overrides the outcome only here, once the rows did not finish.
        if (job.stopped)
            result.outcome = PictureDecoder::Outcome::stopped;

        // A stop comes first, then a refusal from pngStart, then the library's message.
        if (! result.succeeded())
            result.problem = job.stopped           ? juce::String ("stopped")
                             : refusal[0] != 0     ? Utf8::decode (refusal)
                                                   : "PNG: " + Utf8::decode (job.message);

        // Runs on every path that got past creating both structs, whichever way the decode ended.
        png_destroy_read_struct (&job.png, &job.info, nullptr);
        return result;
    }
} // namespace

//==============================================================================
bool PictureDecoder::looksLikePng (const void* data, size_t size)
{
    // Data shorter than the signature is never taken for a PNG.
    return size >= sizeof (pngSignature) && std::memcmp (data, pngSignature, sizeof (pngSignature)) == 0;
}

bool PictureDecoder::looksLikeJpeg (const void* data, size_t size)
{
    const auto* d = static_cast<const unsigned char*> (data);
    // Only the first three bytes are checked; the decoder itself rejects anything else that is
    // damaged.
    return size >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff;
}

PictureDecoder::Result PictureDecoder::decode (const void* data, size_t size, const Limits& limits,
                                               juce::Point<int> boxToFit, const std::atomic<bool>* stop)
{
    // PNG is tried before JPEG; boxToFit is passed only to the JPEG decoder, so a PNG is always
    // decoded at full size.
    if (data == nullptr || size == 0)
        return { {}, Outcome::notAPicture, "no data" };
    if (looksLikePng (data, size))
        return decodePng (data, size, limits, stop);
    if (looksLikeJpeg (data, size))
        return decodeJpeg (data, size, limits, boxToFit, stop);
    return { {}, Outcome::notAPicture, "neither PNG nor JPEG" };
}

} // namespace vsk
