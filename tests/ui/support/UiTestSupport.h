#pragma once

#include "Theme.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk::test
{

// A parent that carries the theme as the main window does, so a view inside it is drawn, and
// its message boxes are built, exactly as in the application.
class ThemedHost : public juce::Component
{
public:
    ThemedHost (int width, int height);
    ~ThemedHost() override;

    // Adds the view, visible, over the whole host.
    void hold (juce::Component& view);

    void paint (juce::Graphics& g) override;

    Theme::LookAndFeel lookAndFeel;
};

// The folder the views' pictures are written to (build/snapshots), for a person to look at.
juce::File snapshotFolder();

// Renders the component with its children at its current size; with a name, also writes the
// picture to snapshotFolder() as name + ".png".
juce::Image snapshot (juce::Component& component, const juce::String& name = {});

// The colours of two pixels differ by at most `tolerance` in every channel.
bool closeColours (juce::Colour a, juce::Colour b, int tolerance = 3);

// Shows the host as a real window on the X server (tests labelled gui run under Xvfb) and
// waits until it has the keyboard focus.
bool showAsFocusedWindow (juce::Component& host);

// Presses and releases one key on the X server, as a person would (XTest), and lets the
// message loop deliver it. `keysym` is an X key symbol (XK_Tab, XK_Return, XK_c ...).
void pressKey (unsigned long keysym);

// The message box on top of the modal stack, if one is open.
juce::AlertWindow* topAlertWindow();

// The button of an open message box that carries this text.
juce::TextButton* alertButton (juce::AlertWindow& box, const juce::String& text);

} // namespace vsk::test
