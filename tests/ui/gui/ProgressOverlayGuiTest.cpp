#include "ProgressOverlay.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace vsk;
using namespace vsk::test;

namespace
{
// Keeps every repaint that the overlay or a child of it asks for, in the overlay's
// coordinates, and paints the overlay as usual. Exposes that the X server sends go to the window
// directly and never pass through here, so a loaded server adding some cannot change the count.
struct RepaintRequests : juce::CachedComponentImage
{
    explicit RepaintRequests (juce::Component& c) : owner (c) {}

    void paint (juce::Graphics& g) override { owner.paintEntireComponent (g, false); }
    bool invalidateAll() override { return invalidate (owner.getLocalBounds()); }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.push_back (area);
        return true; // and on to the window, as without this
    }
    void releaseResources() override {}

    juce::Component& owner;
    std::vector<juce::Rectangle<int>> areas;
};

// The main window in small: controls beneath the overlay that must stay out of reach.
class OverlayWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (auto* b : { &refresh, &logout, &updateNow })
        {
            host.addAndMakeVisible (b);
            b->setWantsKeyboardFocus (true);
            b->onClick = [this, b] { pressed.add (b->getButtonText()); };
        }
        refresh.setBounds (600, 20, 110, 32);
        logout.setBounds (720, 20, 90, 32);
        updateNow.setBounds (600, 500, 110, 32);
        host.addChildComponent (overlay);
        overlay.setBounds (host.getLocalBounds());
        ASSERT_TRUE (showAsFocusedWindow (host));
    }

    bool focusInsideOverlay() const
    {
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        return focused == &overlay || overlay.isParentOf (focused);
    }

    ThemedHost host { 900, 600 };
    juce::TextButton refresh { "Refresh" }, logout { "Log out" }, updateNow { "Update now" };
    ProgressOverlay overlay;
    juce::StringArray pressed;
};
} // namespace

TEST_F (OverlayWindowTest, KeyboardNeverReachesTheControlsBeneath)
{
    int cancels = 0;
    refresh.grabKeyboardFocus();
    overlay.begin ("Installing Foo", [&cancels] { ++cancels; });
    overlay.setProgress ("Downloading 5%", 0.05);
    ASSERT_TRUE (pumpUntil ([this] { return focusInsideOverlay(); }, 2000));

    for (int i = 0; i < 6; ++i)
    {
        pressKey (XK_Tab);
        EXPECT_TRUE (focusInsideOverlay()) << "after Tab " << i + 1 << ": "
                                           << juce::Component::getCurrentlyFocusedComponent()->getName();
    }
    pressKey (XK_Return); // Tab took the focus to Cancel
    EXPECT_EQ (cancels, 1);

    // With Cancel disabled only the overlay itself holds the focus.
    overlay.setProgress ("Installing...", -1.0);
    for (int i = 0; i < 4; ++i)
    {
        pressKey (XK_Tab);
        EXPECT_TRUE (focusInsideOverlay()) << "after Tab " << i + 1;
    }
    pressKey (XK_Return);
    pressKey (XK_space);

    // A focus request from beneath (a page's own, say) does not keep the focus.
    logout.grabKeyboardFocus();
    EXPECT_TRUE (pumpUntil ([this] { return focusInsideOverlay(); }, 2000));
    pressKey (XK_Return);

    EXPECT_TRUE (pressed.isEmpty()) << pressed.joinIntoString (", ").toStdString();

    // Once hidden, the window is the user's again.
    overlay.stopTimer();
    overlay.setVisible (false);
    logout.grabKeyboardFocus();
    pressKey (XK_Return);
    EXPECT_EQ (pressed, juce::StringArray ("Log out"));
}

// Escape presses "Cancel" wherever the focus is in the overlay, and Space where "Cancel" holds
// it, as Return does; where "Cancel" is disabled or not offered at all, neither does anything.
TEST_F (OverlayWindowTest, EscapePressesCancelWhereItShows)
{
    // Sees each key before the overlay handles it, in the same call: once it has seen one, the
    // overlay is done with it too.
    struct KeysSeen : juce::KeyListener
    {
        bool keyPressed (const juce::KeyPress&, juce::Component*) override
        {
            ++count;
            return false;
        }
        int count = 0;
    } seen;
    overlay.addKeyListener (&seen);

    int cancels = 0;
    const struct
    {
        const char* what;
        bool cancellable;
        const char* step;
        bool onCancel; // the focus on "Cancel" (by Tab) rather than on the overlay
        unsigned long key;
        bool cancelled;
    } cases[] = {
        { "Escape while downloading", true, "Downloading 5%", false, XK_Escape, true },
        { "Escape with the focus on Cancel", true, "Requesting download...", true, XK_Escape, true },
        { "Space on Cancel", true, "Preparing...", true, XK_space, true },
        { "Space on the overlay", true, "Downloading 5%", false, XK_space, false },
        { "Escape while installing: Cancel disabled", true, "Installing...", false, XK_Escape, false },
        { "Escape in an uninstall: no Cancel", false, "Preparing...", false, XK_Escape, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        cancels = 0;
        std::function<void()> cancel;
        if (c.cancellable)
            cancel = [&cancels] { ++cancels; };
        overlay.begin ("Installing Foo", std::move (cancel));
        overlay.setProgress (c.step, -1.0);
        ASSERT_TRUE (pumpUntil ([this] { return focusInsideOverlay(); }, 3000));
        if (c.onCancel)
        {
            pressKey (XK_Tab);
            ASSERT_TRUE (pumpUntil ([this] { return ViewAccess::cancel (overlay).hasKeyboardFocus (false); }, 3000));
        }

        const auto before = seen.count;
        pressKey (c.key);
        ASSERT_TRUE (pumpUntil ([&] { return seen.count > before; }, 5000));
        // A press of "Cancel" arrives as a message: one posted after it comes after it.
        bool marker = false;
        juce::MessageManager::callAsync ([&marker] { marker = true; });
        ASSERT_TRUE (pumpUntil ([&marker] { return marker; }, 5000));

        EXPECT_EQ (cancels, c.cancelled ? 1 : 0);
        EXPECT_EQ (ViewAccess::detail (overlay).getText() == "Cancelling...", c.cancelled);
        EXPECT_TRUE (pressed.isEmpty()) << pressed.joinIntoString (", ").toStdString();
        overlay.stopTimer();
        overlay.setVisible (false);
    }
    overlay.removeKeyListener (&seen);
}

TEST_F (OverlayWindowTest, ShownOverlayRepaintsOnlyItsPanel)
{
    auto* requests = new RepaintRequests (overlay);
    overlay.setCachedComponentImage (requests); // owned by the overlay from here

    overlay.begin ("Installing Foo", {});
    requests->areas.clear(); // showing it darkens the whole window once, rightly
    const auto panel = overlay.panelBounds();

    // The timer's own requests are those of the whole panel; the bar's lie inside it.
    const auto& areas = requests->areas;
    const auto outsidePanel = [&] (const auto& area) { return ! panel.contains (area); };
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                return std::count (areas.begin(), areas.end(), panel) >= 3
                                    || std::any_of (areas.begin(), areas.end(), outsidePanel);
                            },
                            30000)) // a starved message thread may see its 50 ms timer once a second
        << "the panel is not repainted";

    for (const auto& area : areas)
        EXPECT_TRUE (panel.contains (area)) << "asked to repaint " << area.toString() << " outside the panel "
                                            << panel.toString();
}
