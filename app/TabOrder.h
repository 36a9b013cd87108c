#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace vsk
{

// The road Tab and Shift+Tab take through a window: its controls in screen order (JUCE's own,
// top to bottom, then left to right, part by part), round from the last to the first, and only
// those that show where the keyboard is: buttons, toggles and links wear the theme's focus mark,
// text fields their outline. A viewport or a panel would take the focus and show nothing, so it
// is no stop. A control reached inside a scrolled list is brought into view, whole, before it
// takes the focus, so its mark never lands out of sight.
//
// A window uses it by returning one from createKeyboardFocusTraverser(). `firstControl` (may be
// empty, or answer null) names where the focus goes when the window hands it to nothing in
// particular, as when the window becomes active; otherwise that is its first stop.
class TabOrder : public juce::ComponentTraverser
{
public:
    explicit TabOrder (std::function<juce::Component*()> firstControl = {});

    juce::Component* getDefaultComponent (juce::Component* parent) override;
    juce::Component* getNextComponent (juce::Component* current) override;
    juce::Component* getPreviousComponent (juce::Component* current) override;
    std::vector<juce::Component*> getAllComponents (juce::Component* parent) override;

    // Whether the control is of a kind that shows it holds the keyboard focus.
    static bool isStop (const juce::Component& control);

    // The visible, enabled stops inside `parent`, in the order Tab walks them.
    static std::vector<juce::Component*> stopsOf (juce::Component& parent);

    // Scrolls every viewport that holds the control so that it shows whole, with the whole
    // item of the list it lies in (a product's row) when that fits.
    static void bringIntoView (juce::Component& control);

    // Where a view spanning `view` (in the scrolled content's coordinates) must start so that
    // `target` shows whole: where it is when it does already, else the least move. A target
    // taller than the view shows its top.
    static int viewTopShowing (juce::Range<int> view, juce::Range<int> target);

private:
    juce::Component* step (juce::Component* current, bool forwards);

    std::function<juce::Component*()> firstControl;
};

} // namespace vsk
