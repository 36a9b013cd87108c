// Where the keyboard is: the focus mark on buttons, tabs, the toggle and the link. Real keyboard
// focus and clicks need a window on the X server.

#include "LinkButton.h"
#include "MainComponent.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
juce::Component* focused()
{
    return juce::Component::getCurrentlyFocusedComponent();
}

int markPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    return focusMarkPixels (image, area);
}

int markPixels (const juce::Image& image, const juce::Component& control)
{
    return markPixels (image, control.getBoundsInParent());
}

// Whether the control's inside looks the same in both: all but the 2 px band along its edge and
// the rounded corners.
bool sameInside (const juce::Image& a, const juce::Image& b, const juce::Component& control)
{
    const auto bounds = control.getBoundsInParent();
    for (const auto inside : { bounds.reduced (2, 6), bounds.reduced (6, 2) })
        for (int y = inside.getY(); y < inside.getBottom(); ++y)
            for (int x = inside.getX(); x < inside.getRight(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
    return true;
}
} // namespace

TEST (FocusMarks, TheKeyboardFocusIsMarkedAndAClickLeavesNoMark)
{
    OpenerStandIn opener;
    ThemedHost host (560, 260);
    juce::TextButton button ("Refresh"), primary ("Log in"), tab ("Products");
    primary.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);
    // A tab as the main window has them: on, in its "on" colour, clicks do not toggle it.
    tab.setClickingTogglesState (false);
    tab.setToggleState (true, juce::dontSendNotification);
    tab.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);
    tab.setColour (juce::TextButton::buttonOnColourId, Theme::buttonPrimary);
    juce::ToggleButton toggle ("Remember me");
    LinkButton link;
    link.setButtonText ("Forgot password?");
    link.setURL (juce::URL ("https://example.com/lost-password/"));
    link.setFont (Theme::font (13.0f, false), false, juce::Justification::centred);

    int clicks = 0;
    for (auto* b : { &button, &primary, &tab })
        b->onClick = [&clicks] { ++clicks; };

    // In the order Tab walks them: top to bottom.
    const struct
    {
        const char* what;
        juce::Button& control;
        juce::Rectangle<int> bounds;
    } controls[] = {
        { "button", button, { 20, 20, 130, 34 } },
        { "primary button", primary, { 20, 70, 360, 38 } },
        { "tab", tab, { 20, 124, 130, 32 } },
        { "toggle", toggle, { 20, 172, 360, 24 } },
        { "link", link, { 20, 212, 360, 22 } },
    };
    for (const auto& c : controls)
    {
        host.addAndMakeVisible (c.control);
        c.control.setBounds (c.bounds);
    }
    ASSERT_TRUE (showAsFocusedWindow (host));
    // The window hands its focus to its first control when it becomes active.
    juce::Component::unfocusAllComponents();
    ASSERT_EQ (focused(), nullptr);
    const auto unfocused = snapshot (host, "focus-marks-none");

    // Walked by the keyboard, each control in turn wears the mark, and only that one.
    button.grabKeyboardFocus();
    for (size_t i = 0; i < std::size (controls); ++i)
    {
        const auto& c = controls[i];
        SCOPED_TRACE (c.what);
        if (i > 0)
            pressKey (XK_Tab);
        ASSERT_TRUE (pumpUntil ([&c] { return focused() == &c.control; }, 3000));

        const auto image = snapshot (host, juce::String ("focus-marks-") + c.what);
        EXPECT_GT (markPixels (image, c.control), 20);
        for (const auto& other : controls)
        {
            if (&other.control != &c.control)
            {
                EXPECT_EQ (markPixels (image, other.control), 0) << other.what;
            }
        }
        EXPECT_EQ (markPixels (unfocused, c.control), 0);

        // Inside its bounds: the button itself does not move or change.
        if (dynamic_cast<juce::TextButton*> (&c.control) != nullptr)
        {
            EXPECT_TRUE (sameInside (image, unfocused, c.control));
        }
    }

    // A click gives the control the focus, as before, but no mark; the next key brings the
    // marks back, and Tab moves on from the clicked control.
    const struct
    {
        const char* what;
        juce::Button& clicked;
        std::function<bool()> done;
        juce::Button& next;
    } clicksThenTab[] = {
        { "button", button, [&clicks] { return clicks == 1; }, primary },
        { "tab", tab, [&clicks] { return clicks == 2; }, toggle },
        { "toggle", toggle, [&toggle] { return toggle.getToggleState(); }, link },
        { "link", link, [&opener] { return opener.calls().size() == 1; }, button },
    };
    for (const auto& c : clicksThenTab)
    {
        SCOPED_TRACE (c.what);
        clickOn (c.clicked, c.clicked.getLocalBounds().getCentre());
        ASSERT_TRUE (pumpUntil (c.done, 5000));
        ASSERT_TRUE (pumpUntil ([&c] { return focused() == &c.clicked; }, 3000));

        const auto afterClick = snapshot (host);
        for (const auto& other : controls)
            EXPECT_EQ (markPixels (afterClick, other.control), 0) << other.what;

        pressKey (XK_Tab);
        ASSERT_TRUE (pumpUntil ([&c] { return focused() == &c.next; }, 3000));
        const auto afterTab = snapshot (host);
        EXPECT_GT (markPixels (afterTab, c.next), 20);
        EXPECT_EQ (markPixels (afterTab, c.clicked), 0);
    }
}

// The window's own root watches its clicks and keys: on the sign-in page a click on "Remember
// me" leaves no mark, and Tab then marks "Log in", the control after it.
TEST (FocusMarks, TheMainWindowMarksOnlyWhatTheKeyboardReached)
{
    FakeVendorHome vendor;
    AppContext context;
    auto main = std::make_unique<MainComponent> (context);
    ASSERT_TRUE (showAsFocusedWindow (*main));
    auto ui = ViewAccess::parts (ViewAccess::parts (*main).login);
    ASSERT_TRUE (pumpUntil ([&ui] { return focused() == &ui.email; }, 3000));

    clickOn (ui.remember, { 9, ui.remember.getHeight() / 2 });
    ASSERT_TRUE (pumpUntil ([&ui] { return ui.remember.getToggleState(); }, 5000));
    ASSERT_TRUE (pumpUntil ([&ui] { return focused() == &ui.remember; }, 3000));
    // Areas in the main component's picture.
    const auto area = [&main] (juce::Component& c) { return main->getLocalArea (&c, c.getLocalBounds()); };
    EXPECT_EQ (markPixels (snapshot (*main, "focus-marks-sign-in-clicked"), area (ui.remember)), 0);

    pressKey (XK_Tab);
    ASSERT_TRUE (pumpUntil ([&ui] { return focused() == &ui.login; }, 3000));
    const auto tabbed = snapshot (*main, "focus-marks-sign-in-tabbed");
    EXPECT_GT (markPixels (tabbed, area (ui.login)), 20);
    EXPECT_EQ (markPixels (tabbed, area (ui.remember)), 0);
}

// A message box is a window of its own, and its clicks and keys decide the marks as the main
// window's do: a key in the box brings them back after a click in the window, and a click in
// the box puts them away after a key in the window.
TEST (FocusMarks, AMessageBoxIsWatchedAsItsWindowIs)
{
    ThemedHost host (560, 260);
    juce::TextButton button ("Refresh");
    host.addAndMakeVisible (button);
    button.setBounds (20, 20, 130, 34);
    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };
    ASSERT_TRUE (showAsFocusedWindow (host));

    // The marks on the buttons of the box, which holds the keyboard focus.
    const auto openBox = []
    {
        juce::AlertWindow* box = nullptr;
        pumpUntil ([&box]
                   {
                       box = topAlertWindow();
                       return box != nullptr && box->getPeer() != nullptr && box->getPeer()->isFocused();
                   },
                   5000);
        return box;
    };
    const auto boxMarks = [] (juce::AlertWindow& box)
    {
        const auto image = snapshot (box);
        int marks = 0;
        for (const auto* text : { "Uninstall", "Cancel" })
            if (auto* b = alertButton (box, text))
                marks += markPixels (image, *b);
        return marks;
    };
    // Closed and deleted: none may outlive the host's look-and-feel.
    const auto closeBox = [] (juce::AlertWindow& box)
    {
        const juce::Component::SafePointer<juce::AlertWindow> closing (&box);
        box.exitModalState (0);
        ASSERT_TRUE (pumpUntil ([&closing] { return closing == nullptr; }, 3000));
    };
    const auto focusedInBox = [] (juce::AlertWindow& box)
    {
        auto* now = juce::Component::getCurrentlyFocusedComponent();
        return now != nullptr && box.isParentOf (now);
    };

    // A click in the window, a box, a key in the box: its focused button wears the mark.
    clickOn (button, button.getLocalBounds().getCentre());
    ASSERT_TRUE (pumpUntil ([&clicks] { return clicks == 1; }, 5000));
    Dialogs::confirm (&host, "Uninstall Foo?", "Foo will be removed from this computer.", "Uninstall", {});
    auto* box = openBox();
    ASSERT_NE (box, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return focusedInBox (*box); }, 3000));
    EXPECT_EQ (boxMarks (*box), 0) << "the keyboard was not in use";
    auto* before = juce::Component::getCurrentlyFocusedComponent();
    pressKey (XK_Tab);
    ASSERT_TRUE (pumpUntil (
        [&] { return juce::Component::getCurrentlyFocusedComponent() != before && focusedInBox (*box); }, 3000));
    EXPECT_GT (boxMarks (*box), 20) << "a key in the box brings the marks back";

    // A click on the box's text, away from its buttons: the mark goes, the focus stays.
    auto* focusedButton = juce::Component::getCurrentlyFocusedComponent();
    clickOn (*box, { box->getWidth() / 2, 14 });
    ASSERT_TRUE (pumpUntil ([&] { return boxMarks (*box) == 0; }, 3000)) << "a click in the box puts the marks away";
    EXPECT_EQ (juce::Component::getCurrentlyFocusedComponent(), focusedButton);
    closeBox (*box);

    // A key in the window, then a box: a click in the box puts the mark away.
    ASSERT_TRUE (showAsFocusedWindow (host));
    button.grabKeyboardFocus();
    pressKey (XK_Tab); // only this button: the focus stays, the keyboard is in use
    ASSERT_TRUE (pumpUntil ([&] { return markPixels (snapshot (host), button) > 20; }, 3000));
    Dialogs::confirm (&host, "Uninstall Foo?", "Foo will be removed from this computer.", "Uninstall", {});
    box = openBox();
    ASSERT_NE (box, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return focusedInBox (*box) && boxMarks (*box) > 20; }, 3000));
    clickOn (*box, { box->getWidth() / 2, 14 });
    EXPECT_TRUE (pumpUntil ([&] { return boxMarks (*box) == 0; }, 3000)) << "a click in the box puts the marks away";
    closeBox (*box);
}
