/*
 * Checks the overlay that covers the whole window while work runs: which step texts leave its
 * cancel button usable, how a fraction becomes percentage text, that cancelling runs the action
 * once, that begin() starts over, that it takes every click, and where its panel sits. Each test
 * builds an OverlayFixture, where the overlay starts hidden above a button and any cancel action
 * from countingCancel() only counts its calls. ViewAccess reaches the overlay's title, detail, bar
 * and cancel parts.
 */
#include "ProgressOverlay.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vsk;
using namespace vsk::test;

namespace
{
// A window-sized parent with a control beneath the overlay, as the main window has them.
struct OverlayFixture
{
    // The overlay is added after the button, so it lies in front of it, hidden until begin() and
    // sized to the whole host.
    OverlayFixture()
    {
        host.addAndMakeVisible (beneath);
        beneath.setBounds (0, 0, 120, 32);
        host.addChildComponent (overlay);
        overlay.setBounds (host.getLocalBounds());
        host.setVisible (true);
    }

    // The lambda captures this, so it must not be called after the fixture is gone.
    std::function<void()> countingCancel()
    {
        return [this] { ++cancels; };
    }

    ThemedHost host { 1100, 720 };
    juce::TextButton beneath { "Log out" };
    ProgressOverlay overlay;
    int cancels = 0;
};
} // namespace

// Only steps starting exactly with Preparing, Requesting download or Downloading enable cancel: a
// lower-case or space-led variant and the empty step do not, while every step is shown unchanged
// as the detail text.
TEST (ProgressOverlay, CancelIsOfferedOnlyWhileTheStepCanBeCancelled)
{
    OverlayFixture f;
    f.overlay.begin ("Installing Foo", f.countingCancel());
    auto& cancel = ViewAccess::cancel (f.overlay);

    const struct
    {
        const char* step;
        bool enabled;
    } cases[] = {
        { "Preparing...", true },          { "Requesting download...", true }, { "Downloading 42%", true },
        { "Verifying package...", false }, { "Installing...", false },         { "downloading", false },
        { "", false },                     { "Removing Foo...", false },       { " Downloading 5%", false },
    };

    for (const auto& c : cases)
    {
        f.overlay.setProgress (c.step, -1.0);
        EXPECT_EQ (cancel.isEnabled(), c.enabled) << '"' << c.step << '"';
        EXPECT_EQ (ViewAccess::detail (f.overlay).getText(), juce::String (c.step));
    }
}

TEST (ProgressOverlay, PercentageTextCutsTowardZero)
{
    const struct
    {
        double fraction;
        const char* text;
    } cases[] = { { -1.0, "" },     { 0.0, "0%" },     { 0.45, "45%" },  { 0.5, "50%" },
                  { 0.999, "99%" }, { 1.0, "100%" },   { 1.5, "150%" },
                  { std::numeric_limits<double>::quiet_NaN(), "" } };

    // The cases expect truncation rather than rounding (0.999 gives 99%), no clamping above one
    // (1.5 gives 150%), and no text for negative or NaN fractions.
    for (const auto& c : cases)
        EXPECT_EQ (ProgressOverlay::percentageText (c.fraction), juce::String (c.text)) << c.fraction;
}

TEST (ProgressOverlay, CancelRunsTheActionOnceAndSaysSo)
{
    OverlayFixture f;
    f.overlay.begin ("Installing Foo", f.countingCancel());
    f.overlay.setProgress ("Downloading 10%", 0.1);
    auto& cancel = ViewAccess::cancel (f.overlay);

    cancel.triggerClick();
    cancel.triggerClick(); // a second click, already disabled when it is delivered
    // triggerClick posts the click, so both take effect only while the message loop is pumped
    // here.
    pumpFor (50);

    EXPECT_EQ (f.cancels, 1);
    EXPECT_FALSE (cancel.isEnabled());
    EXPECT_EQ (ViewAccess::detail (f.overlay).getText(), "Cancelling...");
    EXPECT_TRUE (f.overlay.isVisible()) << "the work's own end hides the overlay";

    // A report that was already on its way replaces the text and rules the button again.
    f.overlay.setProgress ("Downloading 50%", 0.5);
    EXPECT_EQ (ViewAccess::detail (f.overlay).getText(), "Downloading 50%");
    // The button is ruled again by the new step text, even after a cancel.
    EXPECT_TRUE (cancel.isEnabled());
}

TEST (ProgressOverlay, WorkWithoutCancelActionHasNoCancel)
{
    OverlayFixture f;
    f.overlay.begin ("Uninstalling Foo", {});
    auto& cancel = ViewAccess::cancel (f.overlay);

    for (const char* step : { "Preparing...", "Downloading 5%", "Removing Foo..." })
    {
        f.overlay.setProgress (step, -1.0);
        EXPECT_FALSE (cancel.isVisible()) << step;
        EXPECT_FALSE (cancel.isEnabled()) << step;
    }
    // Clicking the hidden button does nothing: the detail keeps the last step instead of turning
    // to Cancelling....
    cancel.triggerClick();
    pumpFor (50);
    EXPECT_EQ (ViewAccess::detail (f.overlay).getText(), "Removing Foo...");

    // The next work with a cancel action offers it again.
    f.overlay.begin ("Installing Foo", f.countingCancel());
    EXPECT_TRUE (cancel.isVisible());
    EXPECT_TRUE (cancel.isEnabled());
}

TEST (ProgressOverlay, BeginStartsOverAndEndingLeavesNothingRunning)
{
    OverlayFixture f;
    auto& bar = ViewAccess::bar (f.overlay);
    EXPECT_FALSE (f.overlay.isVisible());
    EXPECT_FALSE (bar.isVisible()) << "a hidden overlay's bar must not run its timer";
    EXPECT_FALSE (f.overlay.isTimerRunning());

    f.overlay.begin ("Installing Foo", f.countingCancel());
    f.overlay.setProgress ("Installing...", 1.0);
    // A second begin() over unfinished work resets title, detail, progress and cancel, as the
    // checks below show.
    f.overlay.begin ("Updating VESK License Manager", f.countingCancel());

    EXPECT_EQ (ViewAccess::title (f.overlay).getText(), "Updating VESK License Manager");
    EXPECT_EQ (ViewAccess::detail (f.overlay).getText(), "Preparing...");
    EXPECT_EQ (ViewAccess::progress (f.overlay), -1.0);
    EXPECT_TRUE (ViewAccess::cancel (f.overlay).isEnabled());
    EXPECT_TRUE (f.overlay.isVisible());
    EXPECT_TRUE (bar.isVisible());
    EXPECT_TRUE (f.overlay.isTimerRunning());

    // How the owner ends it.
    f.overlay.stopTimer();
    f.overlay.setVisible (false);
    // The bar follows the overlay's visibility, so hiding the overlay is enough to hide the bar.
    EXPECT_FALSE (bar.isVisible());
    EXPECT_FALSE (f.overlay.isTimerRunning());
}

TEST (ProgressOverlay, ClicksAnywhereGoToTheOverlay)
{
    OverlayFixture f;
    EXPECT_EQ (f.host.getComponentAt (10, 10), &f.beneath);

    f.overlay.begin ("Installing Foo", {});
    // Once shown, the corners and centre of the host reach the overlay or its children, never the
    // button beneath.
    for (const auto& point : { juce::Point<int> (10, 10), juce::Point<int> (1099, 719), juce::Point<int> (550, 360) })
    {
        auto* hit = f.host.getComponentAt (point);
        EXPECT_TRUE (hit == &f.overlay || f.overlay.isParentOf (hit)) << point.toString();
    }
}

TEST (ProgressOverlay, PanelLayout)
{
    OverlayFixture f;
    // The 460 by 190 panel is centred: (1100 - 460) / 2 = 320 and (720 - 190) / 2 = 265; parts are
    // inset 24 across (width 412) and stacked from y 283, and the 100-wide cancel is centred at
    // 320 + (460 - 100) / 2 = 500.
    EXPECT_EQ (f.overlay.panelBounds(), juce::Rectangle<int> (320, 265, 460, 190));
    EXPECT_EQ (ViewAccess::title (f.overlay).getBounds(), juce::Rectangle<int> (344, 283, 412, 30));
    EXPECT_EQ (ViewAccess::detail (f.overlay).getBounds(), juce::Rectangle<int> (344, 321, 412, 24));
    EXPECT_EQ (ViewAccess::bar (f.overlay).getBounds(), juce::Rectangle<int> (344, 355, 412, 22));
    EXPECT_EQ (ViewAccess::cancel (f.overlay).getBounds(), juce::Rectangle<int> (500, 391, 100, 30));

    // A window narrower than the panel halves toward zero: x (401 - 460) / 2 = -29.
    f.overlay.setSize (401, 100);
    // y halves the same way, (100 - 190) / 2 = -45, and the panel keeps its size.
    EXPECT_EQ (f.overlay.panelBounds(), juce::Rectangle<int> (-29, -45, 460, 190));
}
