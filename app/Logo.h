#pragma once

#include <juce_graphics/juce_graphics.h>

// The maker's word mark, compiled into the program as a large master. It is decoded once, kept
// only at the heights the views draw it (at the display's scale, so drawing copies pixels
// instead of resampling them), and the master is dropped.
namespace vsk::Logo
{

// The logo at `height` logical pixels; every view asking for the same height shares one image.
// Message thread only.
juce::Image load (int height);

// The width that keeps the image's proportions at this height, rounded to the nearest pixel;
// 0 for an invalid image.
int widthForHeight (const juce::Image& image, int height);

} // namespace vsk::Logo
