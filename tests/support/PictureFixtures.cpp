/*
 * Builds test pictures in memory, real JPEGs from libjpeg and PNGs from JUCE's encoder, then edits
 * their bytes to make hostile variants. pngClaiming and stuffedFrameJpeg start from a genuine
 * encode and overwrite header fields in place. withLastScanRepeated splices copies of a
 * progressive JPEG's final scan in front of its end marker. findMarker locates segments by
 * scanning for a 0xff byte followed by the marker byte.
 */
#include "support/PictureFixtures.h"

#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <vector>

#include <jpeglib.h>

namespace vsk::test
{

namespace
{
    const juce::uint8* bytesOf (const juce::MemoryBlock& block) { return static_cast<const juce::uint8*> (block.getData()); }

    // The standard bitwise CRC-32 that PNG chunks carry. The mask 0u - (crc & 1u) is all ones when
    // the low bit is set and zero otherwise, so the polynomial is XORed in only on a set bit.
    juce::uint32 crc32 (const juce::uint8* data, size_t size)
    {
        juce::uint32 crc = 0xffffffffu;
        for (size_t i = 0; i < size; ++i)
        {
            crc ^= data[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }

    void putBigEndian32 (juce::uint8* at, juce::uint32 value)
    {
        at[0] = (juce::uint8) (value >> 24);
        at[1] = (juce::uint8) (value >> 16);
        at[2] = (juce::uint8) (value >> 8);
        at[3] = (juce::uint8) value;
    }

    // Where the segment with this marker starts, or -1.
    int findMarker (const juce::MemoryBlock& jpeg, juce::uint8 marker, bool last)
    {
        int found = -1;
        const auto* d = bytesOf (jpeg);
        // With last false the first match wins; with last true the loop runs on and keeps the
        // final one. i + 1 < size keeps d[i + 1] inside the block, so an empty or one-byte block
        // gives -1.
        for (size_t i = 0; i + 1 < jpeg.getSize(); ++i)
            if (d[i] == 0xff && d[i + 1] == marker)
            {
                found = (int) i;
                if (! last)
                    break;
            }
        return found;
    }
} // namespace

juce::MemoryBlock PictureFixtures::jpeg (int width, int height, bool progressive, bool grey)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error (&errors);
    jpeg_create_compress (&info);

    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // libjpeg allocates the output buffer and grows it as it writes, which is why it is freed with
    // std::free after copying.
    jpeg_mem_dest (&info, &out, &outSize);

    info.image_width = (JDIMENSION) width;
    info.image_height = (JDIMENSION) height;
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults (&info);
    jpeg_set_quality (&info, 90, TRUE);
    if (progressive)
        jpeg_simple_progression (&info);
    jpeg_start_compress (&info, TRUE);

    std::vector<unsigned char> row ((size_t) width * (size_t) info.input_components);
    while (info.next_scanline < info.image_height)
    {
        const auto y = (int) info.next_scanline;
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < info.input_components; ++c)
                row[(size_t) (x * info.input_components + c)] = (unsigned char) ((x * 255 / juce::jmax (1, width - 1) + c * 80 + y * 3) & 0xff);
        auto* rowPointer = row.data();
        jpeg_write_scanlines (&info, &rowPointer, 1);
    }
    jpeg_finish_compress (&info);
    jpeg_destroy_compress (&info);

    juce::MemoryBlock result (out, outSize);
    std::free (out);
    return result;
}

juce::MemoryBlock PictureFixtures::png (int width, int height, juce::Image::PixelFormat format)
{
    juce::Image image (format, width, height, true);
    juce::Graphics g (image);
    g.setGradientFill (juce::ColourGradient (juce::Colours::orange, 0.0f, 0.0f, juce::Colours::navy, (float) width,
                                             (float) height, false));
    g.fillAll();
    if (format == juce::Image::ARGB)
        image.clear ({ 0, 0, juce::jmax (1, width / 4), juce::jmax (1, height / 4) });

    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream (image, out);
    return out.getMemoryBlock();
}

juce::MemoryBlock PictureFixtures::pngClaiming (juce::uint32 width, juce::uint32 height)
{
    auto data = png (1, 1, juce::Image::RGB);
    auto* d = static_cast<juce::uint8*> (data.getData());
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, five more bytes, checksum.
    putBigEndian32 (d + 16, width);
    putBigEndian32 (d + 20, height);
    // The checksum covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is
    // stored right after them at 12 + 17 = 29.
    putBigEndian32 (d + 29, crc32 (d + 12, 17));
    return data;
}

juce::MemoryBlock PictureFixtures::withLastScanRepeated (const juce::MemoryBlock& progressiveJpeg, int times)
{
    const auto lastScan = findMarker (progressiveJpeg, 0xda, true);
    const auto end = (int) progressiveJpeg.getSize() - 2; // the end-of-image marker
    jassert (lastScan > 0 && bytesOf (progressiveJpeg)[end] == 0xff && bytesOf (progressiveJpeg)[end + 1] == 0xd9);

    // Copies everything but the last two bytes. For a 1000-byte file with its last scan at 800 and
    // times 3, the result is 998 + 3 * 198 + 2 = 1594 bytes.
    juce::MemoryBlock result (progressiveJpeg.getData(), (size_t) end);
    for (int i = 0; i < times; ++i)
        result.append (bytesOf (progressiveJpeg) + lastScan, (size_t) (end - lastScan));
    result.append (bytesOf (progressiveJpeg) + end, 2);
    return result;
}

juce::MemoryBlock PictureFixtures::stuffedFrameJpeg (int width, int height)
{
    auto real = jpeg (16, 16, false);
    const auto frame = findMarker (real, 0xc0, false);
    jassert (frame > 0);
    auto* d = static_cast<juce::uint8*> (real.getData());
    // In the frame segment, after the marker (2 bytes), its length (2) and its precision (1),
    // height sits at +5 and +6 and width at +7 and +8, both big-endian.
    d[frame + 5] = (juce::uint8) (height >> 8);
    d[frame + 6] = (juce::uint8) height;
    d[frame + 7] = (juce::uint8) (width >> 8);
    d[frame + 8] = (juce::uint8) width;

    // FF 00 and a "length" of 6 reach exactly the fake frame, 10 bytes in, inside a comment.
    const juce::uint8 decoy[] = { 0xff, 0x00, 0x00, 0x06,
                                  0xff, 0xfe, 0x00, 0x15,
                                  0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
                                  0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00 };
    // Inserting at offset 2 puts the decoy right after the start-of-image marker, ahead of every
    // real segment.
    real.insert (decoy, sizeof (decoy), 2);
    return real;
}

juce::MemoryBlock PictureFixtures::truncated (const juce::MemoryBlock& data, size_t bytes)
{
    // Asking for more bytes than the data holds gives a whole copy.
    return juce::MemoryBlock (data.getData(), juce::jmin (bytes, data.getSize()));
}

bool PictureFixtures::samePixels (const juce::Image& a, const juce::Image& b)
{
    // Compares position and size together, so pictures of different sizes differ before any pixel
    // is read.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

} // namespace vsk::test
