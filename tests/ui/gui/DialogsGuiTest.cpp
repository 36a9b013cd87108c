/*
 * Drives the Dialogs boxes in a real, focused window on the X server and answers them with keys
 * and clicks. Each test gets a 700 × 500 ThemedHost that SetUp shows focused; waitForBox polls for
 * the topmost alert window and then for its peer to hold the focus, so that pressKey reaches it,
 * and TearDown closes every box still open. The tests check that info returns before its callback,
 * which answers make confirm true, and which look-and-feel a box takes.
 */
#include "Dialogs.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <optional>

using namespace vsk;
using namespace vsk::test;

namespace
{
class DialogsTest : public testing::Test
{
protected:
    // ASSERT in SetUp stops the test before its body when the window cannot be shown focused.
    void SetUp() override { ASSERT_TRUE (showAsFocusedWindow (host)); }

    void TearDown() override
    {
        // No box may outlive the test's look-and-feel.
        while (auto* box = topAlertWindow())
            box->exitModalState (0);
        // Gives the closed boxes time to go before the host and its look-and-feel are destroyed.
        pumpFor (50);
    }

    // Returns null when no box shows within 3000 ms; if the focus never arrives, the box is still
    // returned.
    juce::AlertWindow* waitForBox()
    {
        juce::AlertWindow* box = nullptr;
        pumpUntil ([&box] { return (box = topAlertWindow()) != nullptr; }, 3000);
        // Keys reach the box only once the server has given it the focus.
        if (box != nullptr)
            pumpUntil ([box] { return box->getPeer() != nullptr && box->getPeer()->isFocused(); }, 3000);
        return box;
    }

    ThemedHost host { 700, 500 };
};
} // namespace

TEST_F (DialogsTest, InfoReturnsBeforeTheAnswerAndCallsBackOnce)
{
    juce::StringArray order;
    Dialogs::info (&host, "Please wait", "Another operation is still running.", [&order] { order.add ("closed"); });
    // Added right after info: had info waited for the answer, "closed" would come first.
    order.add ("returned");

    auto* box = waitForBox();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (order, juce::StringArray ("returned"));

    pressKey (XK_Escape);
    ASSERT_TRUE (pumpUntil ([&order] { return order.size() == 2; }));
    // Pumps a while longer so that a second callback would show as a third entry.
    pumpFor (100);
    EXPECT_EQ (order, juce::StringArray ("returned", "closed"));
    EXPECT_EQ (topAlertWindow(), nullptr);

    // Without a callback a box simply closes.
    Dialogs::warning (&host, "Update", "The download failed.");
    box = waitForBox();
    ASSERT_NE (box, nullptr);
    pressKey (XK_Return);
    EXPECT_TRUE (pumpUntil ([] { return topAlertWindow() == nullptr; }));
}

// Return and the confirm text's first letter answer true; Escape, Cancel and c answer false,
// except where the confirm text itself begins with c, as Continue does, and c answers true.
TEST_F (DialogsTest, ConfirmIsTrueOnlyForItsOwnButtonAndKeys)
{
    // keysym 0 in the button cases is never pressed.
    enum class Answer { confirmButton, cancelButton, key };
    const struct
    {
        const char* confirmText;
        Answer how;
        unsigned long keysym;
        bool expected;
    } cases[] = {
        { "Uninstall", Answer::confirmButton, 0, true },  { "Uninstall", Answer::cancelButton, 0, false },
        { "Uninstall", Answer::key, XK_Return, true },    { "Uninstall", Answer::key, XK_Escape, false },
        { "Uninstall", Answer::key, XK_u, true },         { "Uninstall", Answer::key, XK_c, false },
        { "Continue", Answer::key, XK_c, true },           // both begin with c: the letter continues
        { "Continue", Answer::key, XK_Escape, false },
    };

    for (const auto& c : cases)
    {
        std::optional<bool> result;
        Dialogs::confirm (&host, "Close Live first", "Close it, then continue.", c.confirmText,
                          [&result] (bool confirmed) { result = confirmed; });
        auto* box = waitForBox();
        ASSERT_NE (box, nullptr) << c.confirmText;

        if (c.how == Answer::key)
            pressKey (c.keysym);
        else
            alertButton (*box, c.how == Answer::confirmButton ? c.confirmText : "Cancel")->triggerClick();

        ASSERT_TRUE (pumpUntil ([&result] { return result.has_value(); }, 3000)) << c.confirmText << " " << (int) c.how
                                                                                  << " key " << c.keysym;
        EXPECT_EQ (*result, c.expected) << c.confirmText << " " << (int) c.how << " key " << c.keysym;
        // Waits for the box to go, so the next case's waitForBox does not pick it up again.
        pumpUntil ([] { return topAlertWindow() == nullptr; }, 3000);
    }
}

TEST_F (DialogsTest, BoxesWearTheParentsTheme)
{
    Dialogs::confirm (&host, "Uninstall Foo?", "Foo will be removed from this computer.", "Uninstall", {});
    auto* box = waitForBox();
    ASSERT_NE (box, nullptr);

    // The box must use the very look-and-feel object the host owns, compared by address.
    EXPECT_EQ (&box->getLookAndFeel(), &host.lookAndFeel);
    const auto image = snapshot (*box, "dialog-confirm");
    // A pixel 4 px in from the box's right edge at mid-height must be the menu background; the
    // streamed colour shows what was found.
    EXPECT_TRUE (closeColours (image.getPixelAt (box->getWidth() - 4, box->getHeight() / 2), Theme::menuBackground))
        << image.getPixelAt (box->getWidth() - 4, box->getHeight() / 2).toDisplayString (true);
    // Every button's text fits the width the theme's bold font needs.
    for (const char* text : { "Uninstall", "Cancel" })
    {
        auto* button = alertButton (*box, text);
        ASSERT_NE (button, nullptr);
        // The width needed is measured with the theme's button font at the button's own height.
        EXPECT_GE (button->getWidth(), host.lookAndFeel.getTextButtonFont (*button, button->getHeight()).getStringWidth (text));
    }
    // Closed first so that waitForBox finds the new box, not this one.
    box->exitModalState (0);
    pumpFor (50);

    // Without a parent, JUCE's own look.
    Dialogs::info (nullptr, "Update", "Done.");
    box = waitForBox();
    ASSERT_NE (box, nullptr);
    // With a null parent the box uses JUCE's default look-and-feel.
    EXPECT_EQ (&box->getLookAndFeel(), &juce::LookAndFeel::getDefaultLookAndFeel());
}
