// The X headers come through JUCE's own wrapper: only its window system knows how to write
// the hints for one of its windows.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "WindowLimitsKeeper.h"

namespace vsk
{

void WindowLimitsKeeper::attachTo (juce::Component& window)
{
    new WindowLimitsKeeper (window); // deletes itself with the window
}

WindowLimitsKeeper::WindowLimitsKeeper (juce::Component& windowToWatch) : window (windowToWatch)
{
    window.addComponentListener (this);
    componentMovedOrResized (window, true, true); // the hints may already be without them
}

WindowLimitsKeeper::~WindowLimitsKeeper()
{
    window.removeComponentListener (this);
}

void WindowLimitsKeeper::componentMovedOrResized (juce::Component&, bool, bool)
{
   #if JUCE_LINUX
    auto* peer = window.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer != nullptr && windowSystem != nullptr && windowSystem->getDisplay() != nullptr)
        windowSystem->updateConstraints ((::Window) (juce::pointer_sized_uint) peer->getNativeHandle());
   #endif
}

void WindowLimitsKeeper::componentBeingDeleted (juce::Component&)
{
    delete this;
}

} // namespace vsk
