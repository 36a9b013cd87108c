#pragma once

#include <juce_graphics/juce_graphics.h>

namespace vsk
{

// The demo products' pictures, drawn when the service starts: a square tile in the product's
// colour with a wave across it and the product's initials, as PNG bytes. Nothing is read from
// disk, so the demo ships no artwork of anyone's.
struct ProductArt
{
    static juce::MemoryBlock tile (const juce::String& productName, juce::Colour colour, int size = 256);

    // The first letter of the first two words, upper-cased ("Aurora Reverb" gives "AR").
    static juce::String initials (const juce::String& productName);
};

} // namespace vsk
