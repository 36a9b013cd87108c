#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace vsk
{

// Has JUCE handle the X events that Xlib has already read off the connection. JUCE 7.0.5 reads
// events only when the display's socket turns readable, but any round trip made elsewhere on
// the message thread (the tooltip window asks where the pointer is every 123 ms) reads the
// events that arrived meanwhile into Xlib's own queue. Those then wait until something else
// arrives; on an idle window, a click or a close request can wait for good.
//
// Made on the message thread once JUCE's display is open; one at a time. Does nothing where
// there is no X display.
class QueuedEventsPump
{
public:
    QueuedEventsPump();
    ~QueuedEventsPump();

private:
    struct Hook;
    std::unique_ptr<Hook> hook;

    JUCE_DECLARE_NON_COPYABLE (QueuedEventsPump)
};

} // namespace vsk
