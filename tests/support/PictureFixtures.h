#pragma once

#include <juce_graphics/juce_graphics.h>

// Pictures made in the test, honest and hostile, so no picture file is checked in.
namespace vsk::test::PictureFixtures
{

// A JPEG from the system's encoder: a colour gradient, baseline or progressive (libjpeg's
// ordinary script of about ten scans), optionally in grey.
juce::MemoryBlock jpeg (int width, int height, bool progressive, bool grey = false);

// A PNG from JUCE's encoder of a gradient with the given format (ARGB with a transparent corner).
juce::MemoryBlock png (int width, int height, juce::Image::PixelFormat format);

// A PNG of one pixel whose header claims this size, its checksum made right.
juce::MemoryBlock pngClaiming (juce::uint32 width, juce::uint32 height);

// The last scan of a progressive JPEG repeated `times` more times before its end: every one is
// decoded again, so a small file keeps a decoder busy for as long as its author likes.
juce::MemoryBlock withLastScanRepeated (const juce::MemoryBlock& progressiveJpeg, int times);

// A small real JPEG whose frame says width x height, preceded by a stuffed FF 00 pair that a
// careless marker walk reads as a segment, landing on a fake 16 x 16 frame inside a comment.
juce::MemoryBlock stuffedFrameJpeg (int width, int height);

// The first `bytes` bytes of `data`.
juce::MemoryBlock truncated (const juce::MemoryBlock& data, size_t bytes);

// Whether two pictures are the same size with every pixel the same.
bool samePixels (const juce::Image& a, const juce::Image& b);

} // namespace vsk::test::PictureFixtures
