#include "MainComponent.h"
#include "Dialogs.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vsk;
using namespace vsk::test;

// A box opened on the window wears the window's look-and-feel; when the window goes first, the
// box must go with it, and its callback still comes, once, as a dismissal.
TEST (MainComponentWindow, BoxesStillOpenCloseWithTheWindow)
{
    FakeVendorHome vendor;
    AppContext context;
    auto main = std::make_unique<MainComponent> (context);
    ASSERT_TRUE (showAsFocusedWindow (*main));

    std::optional<bool> confirmed;
    int closed = 0;
    Dialogs::confirm (main.get(), "Uninstall Vesk Compressor?", "Really?", "Uninstall",
                      [&confirmed] (bool answer) { confirmed = answer; });
    Dialogs::info (main.get(), "Update", "Installed.", [&closed] { ++closed; });
    ASSERT_TRUE (pumpUntil ([] { return topAlertWindow() != nullptr; }, 3000));

    // Someone else's box stays.
    juce::Component other;
    Dialogs::info (&other, "Elsewhere", "Not ours.");
    pumpFor (100);

    main.reset();
    auto* left = topAlertWindow();
    ASSERT_NE (left, nullptr);
    EXPECT_EQ (left->getName(), "Elsewhere");

    ASSERT_TRUE (pumpUntil ([&] { return confirmed.has_value() && closed == 1; }, 3000));
    EXPECT_FALSE (*confirmed);
    pumpFor (100);
    EXPECT_EQ (closed, 1);

    left->exitModalState (0);
    pumpFor (50);
}
