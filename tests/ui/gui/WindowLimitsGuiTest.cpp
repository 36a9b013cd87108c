// Google Test first: X's macros (None among them) would break its headers.
#include <gtest/gtest.h>

// The X headers through JUCE's wrapper, to read and write the window's hints as a window
// manager and JUCE itself do.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "MainWindow.h"
#include "support/UiTestSupport.h"

#include <array>
#include <cstring>

using namespace vsk;
using namespace vsk::test;

namespace
{
    ::Display* display() { return juce::XWindowSystem::getInstance()->getDisplay(); }

    struct Hints
    {
        long flags = 0;
        std::array<long, 4> limits {}; // minimum width, height, maximum width, height
    };

    Hints readHints (::Window window)
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::XWindowSystemUtilities::GetXProperty property (display(), window, XA_WM_NORMAL_HINTS, 0, 18, false, XA_WM_SIZE_HINTS);
        Hints hints;
        if (property.success && property.actualFormat == 32 && property.numItems >= 9)
        {
            long raw[9];
            std::memcpy (raw, property.data, sizeof (raw));
            hints.flags = raw[0];
            hints.limits = { raw[5], raw[6], raw[7], raw[8] };
        }
        return hints;
    }

    bool limitedTo (::Window window, std::array<long, 4> wanted)
    {
        const auto hints = readHints (window);
        return (hints.flags & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize) && hints.limits == wanted;
    }
} // namespace

// JUCE 7 rewrites the hints with only place and size whenever it places the window, and works
// the limits out before it knows the frame; a window manager then lets the window be sized
// past them. Whatever was written last, the limits must come back, without the frame.
TEST (WindowLimits, SurviveJucesPlacementAndFollowTheFrame)
{
    auto* content = new juce::Component();
    content->setSize (1100, 720);
    const auto window = MainWindow::open ("VESK License Manager", content, { 1100, 720, 900, 600, 4000, 3000 });
    ASSERT_NE (window->getPeer(), nullptr);
    const auto handle = (::Window) (juce::pointer_sized_uint) window->getPeer()->getNativeHandle();
    ASSERT_TRUE (pumpUntil ([&] { return limitedTo (handle, { 900, 600, 4000, 3000 }); }, 10000))
        << "flags " << readHints (handle).flags;

    // What JUCE's own placing leaves behind.
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSizeHints placed {};
        placed.flags = USPosition | USSize;
        placed.x = 90, placed.y = 152, placed.width = 1100, placed.height = 720;
        juce::X11Symbols::getInstance()->xSetWMNormalHints (display(), handle, &placed);
        juce::X11Symbols::getInstance()->xFlush (display());
    }
    EXPECT_TRUE (pumpUntil ([&] { return limitedTo (handle, { 900, 600, 4000, 3000 }); }, 10000))
        << "flags " << readHints (handle).flags;

    // A window manager frames the window: left 4, right 6, top 30, bottom 2.
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        const long extents[] = { 4, 6, 30, 2 };
        const auto atom = juce::XWindowSystemUtilities::Atoms::getCreating (display(), "_NET_FRAME_EXTENTS");
        juce::X11Symbols::getInstance()->xChangeProperty (display(), handle, atom, XA_CARDINAL, 32, PropModeReplace,
                                                          reinterpret_cast<const unsigned char*> (extents), 4);
        juce::X11Symbols::getInstance()->xFlush (display());
    }
    EXPECT_TRUE (pumpUntil ([&] { return limitedTo (handle, { 890, 568, 3990, 2968 }); }, 10000))
        << "limits " << readHints (handle).limits[0] << " by " << readHints (handle).limits[1];
}
