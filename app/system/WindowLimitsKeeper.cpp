// The X headers come only through JUCE's own wrapper here: its loader holds the functions of
// the libX11 that JUCE opened at run time.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "WindowLimitsKeeper.h"

#include <array>
#include <cstring>

namespace vsk
{

#if JUCE_LINUX

struct WindowLimitsKeeper::Watch
{
    juce::ResizableWindow& window;
    ::Display* display = nullptr;
    ::Window handle = 0;
    Atom frameExtents = None;

    Watch (juce::ResizableWindow& w, ::Display* d, ::Window h) : window (w), display (d), handle (h)
    {
        auto& x = *juce::X11Symbols::getInstance();
        frameExtents = juce::XWindowSystemUtilities::Atoms::getCreating (display, "_NET_FRAME_EXTENTS");
        // Any client may watch any window's properties; JUCE keeps its own selection on its
        // connection, so this one never disturbs what JUCE hears.
        x.xSelectInput (display, handle, PropertyChangeMask);
        juce::LinuxEventLoop::registerFdCallback (x.xConnectionNumber (display), [this] (int) { readEvents(); });
        restoreLimits(); // JUCE has placed the window already
    }

    ~Watch()
    {
        auto& x = *juce::X11Symbols::getInstance();
        juce::LinuxEventLoop::unregisterFdCallback (x.xConnectionNumber (display));
        x.xCloseDisplay (display);
    }

    void readEvents()
    {
        auto& x = *juce::X11Symbols::getInstance();
        auto changed = false;

        while (x.xPending (display) > 0)
        {
            XEvent event;
            x.xNextEvent (display, &event);
            changed = changed
                   || (event.type == PropertyNotify && event.xproperty.window == handle
                       && (event.xproperty.atom == XA_WM_NORMAL_HINTS || event.xproperty.atom == frameExtents));
        }

        if (changed)
            restoreLimits();
    }

    // Left, right, top, bottom, as the window manager put them; none before it framed the window.
    std::array<long, 4> frame() const
    {
        std::array<long, 4> sides {};
        juce::XWindowSystemUtilities::GetXProperty property (display, handle, frameExtents, 0, 4, false, XA_CARDINAL);
        if (property.success && property.actualFormat == 32 && property.numItems == 4)
            std::memcpy (sides.data(), property.data, sizeof (sides)); // format 32 arrives as longs
        return sides;
    }

    // The hints as they stand, every field kept, so place and size survive the rewrite.
    XSizeHints currentHints() const
    {
        XSizeHints hints {};
        constexpr auto fields = 18; // the property's length in the ICCCM
        juce::XWindowSystemUtilities::GetXProperty property (display, handle, XA_WM_NORMAL_HINTS, 0, fields, false, XA_WM_SIZE_HINTS);
        if (! property.success || property.actualFormat != 32 || property.numItems < 9)
            return hints;

        long raw[fields] {};
        std::memcpy (raw, property.data, sizeof (long) * juce::jmin ((size_t) fields, (size_t) property.numItems));
        hints.flags = raw[0];
        hints.x = (int) raw[1], hints.y = (int) raw[2], hints.width = (int) raw[3], hints.height = (int) raw[4];
        hints.min_width = (int) raw[5], hints.min_height = (int) raw[6];
        hints.max_width = (int) raw[7], hints.max_height = (int) raw[8];
        hints.width_inc = (int) raw[9], hints.height_inc = (int) raw[10];
        hints.min_aspect = { (int) raw[11], (int) raw[12] };
        hints.max_aspect = { (int) raw[13], (int) raw[14] };
        hints.base_width = (int) raw[15], hints.base_height = (int) raw[16];
        hints.win_gravity = (int) raw[17];
        return hints;
    }

    void restoreLimits()
    {
        auto* peer = window.getPeer();
        auto* limits = window.getConstrainer();
        if (peer == nullptr || limits == nullptr || (::Window) (juce::pointer_sized_uint) peer->getNativeHandle() != handle
            || (peer->getStyleFlags() & juce::ComponentPeer::windowIsResizable) == 0)
            return;

        // The limits are the whole window's; the hints name the inside, without the frame.
        const auto [left, right, top, bottom] = frame();
        const auto scale = peer->getPlatformScaleFactor();
        const auto inside = [scale] (int outer, long sides) { return juce::jmax (1, (int) (scale * outer) - (int) sides); };
        const auto minWidth = inside (limits->getMinimumWidth(), left + right);
        const auto minHeight = inside (limits->getMinimumHeight(), top + bottom);
        const auto maxWidth = inside (limits->getMaximumWidth(), left + right);
        const auto maxHeight = inside (limits->getMaximumHeight(), top + bottom);

        auto hints = currentHints();
        if ((hints.flags & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize)
            && hints.min_width == minWidth && hints.min_height == minHeight
            && hints.max_width == maxWidth && hints.max_height == maxHeight)
            return;

        hints.flags |= PMinSize | PMaxSize;
        hints.min_width = minWidth, hints.min_height = minHeight;
        hints.max_width = maxWidth, hints.max_height = maxHeight;
        auto& x = *juce::X11Symbols::getInstance();
        x.xSetWMNormalHints (display, handle, &hints);
        x.xFlush (display);
    }
};

WindowLimitsKeeper::WindowLimitsKeeper (juce::ResizableWindow& window)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* peer = window.getPeer();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr || peer == nullptr)
        return;

    if (auto* display = juce::X11Symbols::getInstance()->xOpenDisplay (DisplayString (windowSystem->getDisplay())))
        watch = std::make_unique<Watch> (window, display, (::Window) (juce::pointer_sized_uint) peer->getNativeHandle());
}

WindowLimitsKeeper::~WindowLimitsKeeper() = default;

#else

struct WindowLimitsKeeper::Watch {};
WindowLimitsKeeper::WindowLimitsKeeper (juce::ResizableWindow&) {}
WindowLimitsKeeper::~WindowLimitsKeeper() = default;

#endif

} // namespace vsk
