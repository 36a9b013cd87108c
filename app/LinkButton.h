#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

// A hyperlink that opens its address through DesktopOpener instead of JUCE's shell command,
// and wears the theme's focus mark around its text while the keyboard is on it. Everything
// else (look, tooltip, hand cursor, onClick after the page has opened) is JUCE's.
class LinkButton : public juce::HyperlinkButton
{
public:
    using juce::HyperlinkButton::HyperlinkButton;

    // As HyperlinkButton's; the font is kept here as well, since JUCE keeps its copy private
    // and the focus mark is fitted to the text.
    void setFont (const juce::Font& newFont, bool resizeToMatchComponentHeight,
                  juce::Justification justificationType = juce::Justification::horizontallyCentred);

    void clicked() override;

protected:
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

private:
    juce::Font textFont { 14.0f, juce::Font::underlined }; // JUCE's defaults until setFont
    bool fontFollowsHeight = true;
};

} // namespace vsk
