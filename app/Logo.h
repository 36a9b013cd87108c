#pragma once

#include <juce_graphics/juce_graphics.h>

// The maker's word mark, compiled into the program. Every view that draws it goes through
// JUCE's image cache, so they all share a single decoded copy.
namespace vsk::Logo
{

juce::Image load();

// The width that keeps the image's proportions at this height, rounded to the nearest pixel;
// 0 for an invalid image.
int widthForHeight (const juce::Image& image, int height);

} // namespace vsk::Logo
