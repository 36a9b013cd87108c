#include "Logo.h"

#include "BinaryData.h"
#include "HeaderBar.h"
#include "LoginView.h"
#include "Theme.h"

namespace vsk
{

namespace
{
    // Where JUCE's image cache files a kept logo: one key per height and scale.
    juce::int64 keyFor (int height, float scale)
    {
        return (juce::int64) 0x766b6c6f676f0000LL + (juce::int64) height * 1000 + juce::roundToInt (scale * 100.0f);
    }
} // namespace

juce::Image Logo::load (int height)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto scale = Theme::displayScale();
    if (auto kept = juce::ImageCache::getFromHashCode (keyFor (height, scale)); kept.isValid())
        return kept;

    // The heights the views draw are made together, so the master is decoded once and then
    // dropped; JUCE's image cache keeps the small copies while a view holds them.
    const auto master = juce::ImageFileFormat::loadFrom (BinaryData::logoreversed_png,
                                                         (size_t) BinaryData::logoreversed_pngSize);
    if (! master.isValid() || height <= 0)
        return {};

    for (const auto drawn : { LoginView::logoHeight, HeaderBar::logoHeight, height })
        if (! juce::ImageCache::getFromHashCode (keyFor (drawn, scale)).isValid())
            juce::ImageCache::addImageToCache (
                master.rescaled (juce::jmax (1, juce::roundToInt ((float) widthForHeight (master, drawn) * scale)),
                                 juce::jmax (1, juce::roundToInt ((float) drawn * scale)),
                                 juce::Graphics::highResamplingQuality),
                keyFor (drawn, scale));

    return juce::ImageCache::getFromHashCode (keyFor (height, scale));
}

int Logo::widthForHeight (const juce::Image& image, int height)
{
    if (! image.isValid())
        return 0;
    return juce::roundToInt ((double) image.getWidth() * height / image.getHeight());
}

} // namespace vsk
