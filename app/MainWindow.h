#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "WindowLimitsKeeper.h"

#include <memory>

namespace vsk
{

// The one top-level window. Closing it is quitting: there is no other window to go on with.
class MainWindow : public juce::DocumentWindow
{
public:
    // Its first size and the range the user may resize it within.
    struct Shape
    {
        int width, height;
        int minimumWidth, minimumHeight, maximumWidth, maximumHeight;
    };

    MainWindow (const juce::String& title, juce::Colour background, int requiredButtons, bool addToDesktop = true);

    // The window as the application shows it, owning `content`. Title bar, content,
    // resizability, limits and place are settled before the native window exists, since a
    // change of style replaces it: so exactly one is made, already at its size, and no
    // throw-away window is ever mapped.
    static std::unique_ptr<MainWindow> open (const juce::String& title, juce::Component* content, Shape shape);

    void closeButtonPressed() override;
    void focusGained (FocusChangeType cause) override;

private:
    std::unique_ptr<WindowLimitsKeeper> limitsKeeper;

    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace vsk
