#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

// A hyperlink that opens its address through DesktopOpener instead of JUCE's shell command.
// Everything else (look, tooltip, hand cursor, onClick after the page has opened) is JUCE's.
class LinkButton : public juce::HyperlinkButton
{
public:
    using juce::HyperlinkButton::HyperlinkButton;

    void clicked() override;
};

} // namespace vsk
