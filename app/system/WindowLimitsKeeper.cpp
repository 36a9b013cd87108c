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
    ::Display* display = nullptr; // this watch's own connection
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
        writeHints (Place::firstShowing);
        readEvents();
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

        // Reading the hints back is a round trip, which can queue further events without the
        // socket waking this again: so it goes on until none are left.
        while (x.xPending (display) > 0)
        {
            auto changed = false;

            do
            {
                XEvent event;
                x.xNextEvent (display, &event);
                changed = changed
                       || (event.type == PropertyNotify && event.xproperty.window == handle
                           && (event.xproperty.atom == XA_WM_NORMAL_HINTS || event.xproperty.atom == frameExtents));
            }
            while (x.xPending (display) > 0);

            if (changed)
                writeHints (Place::keptByManager);
        }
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

    // Whether the hints hold exactly these limits.
    bool hintsHold (const std::array<int, 4>& wanted) const
    {
        juce::XWindowSystemUtilities::GetXProperty property (display, handle, XA_WM_NORMAL_HINTS, 0, 9, false, XA_WM_SIZE_HINTS);
        if (! property.success || property.actualFormat != 32 || property.numItems < 9)
            return false;

        long raw[9]; // format 32 arrives as longs: flags, place and size, then the limits
        std::memcpy (raw, property.data, sizeof (raw));
        return (raw[0] & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize)
            && raw[5] == wanted[0] && raw[6] == wanted[1] && raw[7] == wanted[2] && raw[8] == wanted[3];
    }

    enum class Place
    {
        firstShowing,  // not shown yet: the manager places it from these hints
        keptByManager  // shown: its place is the manager's, and JUCE's own writes drop it too
    };

    void writeHints (Place place)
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
        const std::array<int, 4> wanted { inside (limits->getMinimumWidth(), left + right),
                                          inside (limits->getMinimumHeight(), top + bottom),
                                          inside (limits->getMaximumWidth(), left + right),
                                          inside (limits->getMaximumHeight(), top + bottom) };

        XSizeHints hints {};
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = wanted[0], hints.min_height = wanted[1];
        hints.max_width = wanted[2], hints.max_height = wanted[3];

        if (place == Place::firstShowing)
        {
            // JUCE's last write before showing holds the limits but not the place it chose, and
            // without one the manager picks its own. Once shown, JUCE's bounds can pass through
            // the manager's intermediate places while it frames the window, so only this first
            // write carries one.
            const auto bounds = juce::Desktop::getInstance().getDisplays().logicalToPhysical (peer->getBounds());
            hints.flags |= USPosition | USSize;
            hints.x = bounds.getX(), hints.y = bounds.getY(), hints.width = bounds.getWidth(), hints.height = bounds.getHeight();
        }
        else if (hintsHold (wanted))
        {
            return;
        }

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

    // JUCE's requests so far may still wait in its connection's buffer, and the server takes
    // those of two connections in no fixed order: this brings JUCE's placing of the window ahead
    // of the first write here, and the window is shown only after it.
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xSync (windowSystem->getDisplay(), False);
    }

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
