#include "Logo.h"

#include "BinaryData.h"

namespace vsk
{

juce::Image Logo::load()
{
    return juce::ImageCache::getFromMemory (BinaryData::logoreversed_png, BinaryData::logoreversed_pngSize);
}

int Logo::widthForHeight (const juce::Image& image, int height)
{
    if (! image.isValid())
        return 0;
    return juce::roundToInt ((double) image.getWidth() * height / image.getHeight());
}

} // namespace vsk
