/*
 * Draws a product tile into an ARGB image with JUCE's Graphics and encodes it as PNG. initials
 * supplies the letters drawn on top, and the hash of the product name shapes the waves, so the
 * waves differ between names but repeat for the same name.
 */
#include "ProductArt.h"

namespace vsk
{

juce::String ProductArt::initials (const juce::String& productName)
{
    juce::String letters;
    // Only the first two non-empty words count, so "Deep Blue Sea" gives "DB". A name with no
    // words gives an empty string and a tile without letters.
    for (const auto& word : juce::StringArray::fromTokens (productName, " ", ""))
        if (word.isNotEmpty() && letters.length() < 2)
            letters << word.substring (0, 1).toUpperCase();
    return letters;
}

juce::MemoryBlock ProductArt::tile (const juce::String& productName, juce::Colour colour, int size)
{
    juce::Image image (juce::Image::ARGB, size, size, true);
    {
        juce::Graphics g (image);
        const auto bounds = image.getBounds().toFloat();
        const auto side = (float) size;

        g.setGradientFill (juce::ColourGradient (colour.brighter (0.35f), 0.0f, 0.0f,
                                                 colour.darker (0.45f), side, side, false));
        g.fillRoundedRectangle (bounds, side * 0.12f);

        // A wave whose shape follows the name, so every tile differs a little.
        const auto seed = (int) (productName.hashCode() & 0x7fffffff);
        // With a seed of 1234, cycles is 1.5 + 4 × 0.5 = 3.5 waves across the tile, and the phase
        // is 154 degrees turned into radians.
        const auto cycles = 1.5f + (float) (seed % 5) * 0.5f;
        const auto phase = (float) (seed % 360) * juce::MathConstants<float>::pi / 180.0f;
        for (int layer = 0; layer < 3; ++layer)
        {
            juce::Path wave;
            // Each layer sits lower, flatter and fainter. On a 256 tile the baselines are about
            // 179, 197 and 215 pixels, and the amplitudes are about 15, 12 and 8.
            const auto baseline = side * (0.70f + 0.07f * (float) layer);
            const auto amplitude = side * (0.06f - 0.015f * (float) layer);
            for (int x = 0; x <= size; x += 2)
            {
                const auto t = (float) x / side;
                const auto y = baseline + amplitude * std::sin (juce::MathConstants<float>::twoPi * cycles * t + phase + (float) layer);
                if (x == 0)
                    wave.startNewSubPath ((float) x, y);
                else
                    wave.lineTo ((float) x, y);
            }
            g.setColour (juce::Colours::white.withAlpha (0.35f - 0.1f * (float) layer));
            g.strokePath (wave, juce::PathStrokeType (side * 0.015f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }

        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (side * 0.42f, juce::Font::bold));
        // The text box leaves out the bottom 18 percent, so the initials centre above the waves.
        g.drawText (initials (productName), bounds.withTrimmedBottom (side * 0.18f), juce::Justification::centred, false);
    }

    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream (image, out);
    return out.getMemoryBlock();
}

} // namespace vsk
