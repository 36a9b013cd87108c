/*
 * Subclasses JUCE's hyperlink. A click opens the address through DesktopOpener. After JUCE paints
 * the link, a focus mark is drawn around the text, sized from the font recorded in setFont.
 */
#include "LinkButton.h"

#include "DesktopOpener.h"
#include "Theme.h"

namespace vsk
{

void LinkButton::setFont (const juce::Font& newFont, bool resizeToMatchComponentHeight,
                          juce::Justification justificationType)
{
    // Recorded before JUCE takes its own copy, so that paintButton can rebuild the font JUCE
    // actually draws with.
    textFont = newFont;
    fontFollowsHeight = resizeToMatchComponentHeight;
    juce::HyperlinkButton::setFont (newFont, resizeToMatchComponentHeight, justificationType);
}

void LinkButton::clicked()
{
    DesktopOpener::openUrl (getURL());
}

void LinkButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    juce::HyperlinkButton::paintButton (g, highlighted, down);

    // No mark with another look-and-feel, or while that theme hides focus marks.
    const auto* theme = dynamic_cast<Theme::LookAndFeel*> (&getLookAndFeel());
    if (theme == nullptr || ! theme->showsFocusMark (*this))
        return;

    // JUCE's own rule for the font it draws with, and the text's place in the bounds.
    const auto drawn = fontFollowsHeight ? textFont.withHeight ((float) getHeight() * 0.7f) : textFont;
    const auto bounds = getLocalBounds().toFloat();
    // The text width plus 12 pixels, capped at the button's width. For example, 100-pixel text in
    // a 300-wide button gives a 112-wide mark.
    const auto width = juce::jmin (bounds.getWidth(), drawn.getStringWidthFloat (getButtonText()) + 12.0f);
    const auto area = juce::Justification (getJustificationType().getOnlyHorizontalFlags()
                                           | juce::Justification::verticallyCentred)
                          .appliedToRectangle (juce::Rectangle<float> (width, bounds.getHeight()), bounds);
    Theme::LookAndFeel::drawFocusMark (g, area, 4.0f);
}

} // namespace vsk
