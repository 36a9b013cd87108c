#include "ProgressOverlay.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
// Counts its paints: one sits in a corner of the window, away from the overlay's panel, and
// one beneath the panel, where every repaint of the panel reaches it.
struct PaintCounter : juce::Component
{
    void paint (juce::Graphics& g) override
    {
        ++paints;
        g.fillAll (Theme::panelTop);
    }
    int paints = 0;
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
        host.addAndMakeVisible (corner);
        corner.setBounds (0, 0, 40, 40);
        host.addAndMakeVisible (beneathPanel);
        beneathPanel.setBounds (430, 280, 40, 40);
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
    PaintCounter corner, beneathPanel;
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

TEST_F (OverlayWindowTest, ShownOverlayRepaintsOnlyItsPanel)
{
    // Counted in the overlay's own repaints rather than in time, so a slow machine cannot make
    // the first full paint of the darkened window look like a later one.
    const auto panelPaints = [this, start = beneathPanel.paints] { return beneathPanel.paints - start; };
    overlay.begin ("Installing Foo", {});
    ASSERT_TRUE (pumpUntil ([&] { return panelPaints() >= 3; }, 5000)) << "the panel is not repainted";
    const auto paintsAfterShowing = corner.paints;
    ASSERT_GT (paintsAfterShowing, 0) << "showing the overlay did not paint the window beneath";

    ASSERT_TRUE (pumpUntil ([&] { return panelPaints() >= 13; }, 10000));
    EXPECT_EQ (corner.paints, paintsAfterShowing) << "the window beneath the darkened area was repainted";
}
