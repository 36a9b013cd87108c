#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace vsk
{

// Keeps a resizable window's size limits in its X size hints, where the window manager reads
// them. JUCE 7 on X11 loses them in two ways: each time it places the window it writes the
// hints a second time with only place and size, and it works out the limits before it learns
// the size of the manager's frame, so they can stand without the frame taken off. Which of its
// writes comes last depends on how events interleave, and on a loaded machine the last one is
// often wrong. This watches the window's hints and frame on a connection of its own and writes
// the limits back whenever they are missing or stale, so the last write is always right.
//
// Message thread only. Does nothing where there is no X display.
class WindowLimitsKeeper
{
public:
    // `window` must be on the desktop and outlive this.
    explicit WindowLimitsKeeper (juce::ResizableWindow& window);
    ~WindowLimitsKeeper();

private:
    struct Watch;
    std::unique_ptr<Watch> watch;

    JUCE_DECLARE_NON_COPYABLE (WindowLimitsKeeper)
};

} // namespace vsk
