#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

// Keeps a native window's size limits known to the window manager. When JUCE 7 on X11 moves or
// resizes a window itself, it writes the window's size hints twice: first with the limits, then
// once more with only the new place and size. The limits return only with the manager's next
// configure event, and none comes when the window is already where the manager put it; on a
// loaded machine that order is common, and the window is then left with no limits at all.
// This writes them again after every move or resize of the window.
//
// Message thread only. It lives exactly as long as the window it watches.
class WindowLimitsKeeper : private juce::ComponentListener
{
public:
    // Watches `window` until it is deleted; nothing to keep or delete for the caller.
    static void attachTo (juce::Component& window);

private:
    explicit WindowLimitsKeeper (juce::Component& window);
    ~WindowLimitsKeeper() override;

    void componentMovedOrResized (juce::Component& component, bool wasMoved, bool wasResized) override;
    void componentBeingDeleted (juce::Component& component) override;

    juce::Component& window;

    JUCE_DECLARE_NON_COPYABLE (WindowLimitsKeeper)
};

} // namespace vsk
