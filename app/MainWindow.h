#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

// The one top-level window. Closing it is quitting: there is no other window to go on with.
class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow (const juce::String& title, juce::Colour background, int requiredButtons);

    void closeButtonPressed() override;
    void focusGained (FocusChangeType cause) override;

private:
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace vsk
