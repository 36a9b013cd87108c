// Google Test first: X's macros (None among them) would break its headers.
#include <gtest/gtest.h>

// The X headers through JUCE's wrapper, to speak to the window as another client does.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "QueuedEventsPump.h"
#include "support/UiTestSupport.h"

#include <poll.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
    ::Display* juceDisplay() { return juce::XWindowSystem::getInstance()->getDisplay(); }

    struct ClickProbe : juce::Component
    {
        int clicks = 0;
        void mouseUp (const juce::MouseEvent&) override { ++clicks; }
    };

    // A click at (20, 20), from a connection of another client; returns once the server has
    // passed it on.
    void clickFromOutside (::Window window)
    {
        auto& x = *juce::X11Symbols::getInstance();
        auto* other = x.xOpenDisplay (DisplayString (juceDisplay()));
        ASSERT_NE (other, nullptr);
        for (const auto type : { ButtonPress, ButtonRelease })
        {
            XEvent event {};
            event.xbutton.type = type;
            event.xbutton.window = window;
            event.xbutton.root = x.xDefaultRootWindow (other);
            event.xbutton.x = event.xbutton.y = 20;
            event.xbutton.button = Button1;
            event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            event.xbutton.same_screen = True;
            x.xSendEvent (other, window, False, NoEventMask, &event);
        }
        x.xSync (other, False);
        x.xCloseDisplay (other);
    }

    int eventsInXlibsQueue()
    {
        return juce::X11Symbols::getInstance()->xEventsQueued (juceDisplay(), QueuedAlready);
    }

    // Nothing waits to be read, in the socket or in Xlib's queue.
    bool connectionQuiet()
    {
        pollfd connection { juce::X11Symbols::getInstance()->xConnectionNumber (juceDisplay()), POLLIN, 0 };
        return ::poll (&connection, 1, 0) == 0 && eventsInXlibsQueue() == 0;
    }
} // namespace

// The tooltip window asks where the pointer is every 123 ms, a round trip that reads whatever
// arrived meanwhile into Xlib's queue, past JUCE's watch on the socket. With nothing arriving
// after it, a click (or a close request) caught that way must still be handled.
TEST (QueuedEvents, ThoseReadDuringARoundTripAreStillHandled)
{
    ASSERT_NE (juceDisplay(), nullptr);
    const QueuedEventsPump pump; // as the application has it, from before its first window

    ClickProbe probe;
    probe.setSize (300, 200);
    probe.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    probe.setVisible (true);
    ASSERT_NE (probe.getPeer(), nullptr);
    const auto window = (::Window) (juce::pointer_sized_uint) probe.getPeer()->getNativeHandle();

    // The mapping's own events and the first paint are handled first: the connection stays
    // quiet for 300 ms.
    auto quietSince = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (pumpUntil ([&]
    {
        if (! connectionQuiet())
            quietSince = juce::Time::getMillisecondCounter();
        return juce::Time::getMillisecondCounter() - quietSince >= 300;
    }));

    clickFromOutside (window);

    // Round trips until the whole click (press and release) sits in Xlib's queue, as the
    // tooltip's query leaves it; nothing handles events meanwhile.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (eventsInXlibsQueue() < 2 && juce::Time::getMillisecondCounter() < deadline)
    {
        juce::ignoreUnused (juce::Desktop::getMousePosition());
        juce::Thread::sleep (5);
    }
    ASSERT_GE (eventsInXlibsQueue(), 2);

    EXPECT_TRUE (pumpUntil ([&] { return probe.clicks == 1; }, 10000));
}
