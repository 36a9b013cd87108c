#include "Dialogs.h"
#include "MainComponent.h"
#include "MainWindow.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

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

// A box answered but not yet deleted (JUCE deletes it at the next turn of the message loop) when
// the window's content goes, and with it the look-and-feel that watched the box's input: the
// box's next mouse event must reach nothing of that look-and-feel (under AddressSanitizer, no
// heap-use-after-free).
TEST (MainComponentWindow, AnAnsweredBoxOutlivingTheWindowReachesNothingOfIt)
{
    FakeVendorHome vendor;
    AppContext context;
    auto main = std::make_unique<MainComponent> (context);
    ASSERT_TRUE (showAsFocusedWindow (*main));

    int closed = 0;
    Dialogs::info (main.get(), "Update", "Installed.", [&closed] { ++closed; });
    juce::AlertWindow* box = nullptr;
    ASSERT_TRUE (pumpUntil ([&box] { return (box = topAlertWindow()) != nullptr && box->getPeer() != nullptr; }, 3000));
    const juce::Component::SafePointer<juce::AlertWindow> answered (box);

    box->exitModalState (0);
    main.reset();
    ASSERT_NE (answered, nullptr) << "JUCE has not deleted the box yet";

    // A click on its text, delivered as its window delivers the X server's events.
    auto* peer = answered->getPeer();
    ASSERT_NE (peer, nullptr);
    const juce::Point<float> onText ((float) answered->getWidth() / 2.0f, 14.0f);
    for (const auto mods : { juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), juce::ModifierKeys() })
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, onText, mods,
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                juce::Time::currentTimeMillis());

    EXPECT_TRUE (pumpUntil ([&] { return answered == nullptr && closed == 1; }, 3000));
}

// X gives a new window the keyboard focus only once it is mapped, after the sign-in page has
// asked for it; JUCE then hands the focus to the window itself. The e-mail field must get it
// all the same, so the address can be typed at once.
TEST (MainComponentWindow, TheSignInFieldTakesTheFocusWhenTheWindowFirstBecomesActive)
{
    FakeVendorHome vendor;
    AppContext context;
    auto* main = new MainComponent (context);
    auto& email = ViewAccess::parts (ViewAccess::parts (*main).login).email;
    // The page asks for the focus here, before the window is on screen; under a window manager
    // the window only becomes active a little later.
    pumpFor (100);
    MainWindow window ("VESK License Manager", Theme::background, juce::DocumentWindow::allButtons);
    window.setContentOwned (main, true);
    window.setVisible (true);

    // As a window manager does: the X focus, nothing else.
    ASSERT_TRUE (pumpUntil ([&window]
    {
        auto* peer = window.getPeer();
        if (peer != nullptr && ! peer->isFocused())
            peer->grabFocus();
        return peer != nullptr && peer->isFocused();
    }, 5000));
    EXPECT_TRUE (pumpUntil ([&email] { return juce::Component::getCurrentlyFocusedComponent() == &email; }, 2000))
        << "focused: " << (juce::Component::getCurrentlyFocusedComponent() != nullptr
                               ? juce::Component::getCurrentlyFocusedComponent()->getName() : juce::String ("nothing"));
}

// Every native window JUCE makes takes the next peer number; the window the application opens
// must take exactly one, already at its size, never a stand-in that is thrown away.
TEST (MainComponentWindow, OpensAsOneNativeWindowAtItsSize)
{
    juce::Component probe;
    probe.addToDesktop (0);
    ASSERT_NE (probe.getPeer(), nullptr);
    const auto before = probe.getPeer()->getUniqueID();
    probe.removeFromDesktop();

    auto* content = new juce::Component();
    content->setSize (1100, 720);
    const auto window = MainWindow::open ("VESK License Manager", content, { 1100, 720, 900, 600, 4000, 3000 });
    ASSERT_NE (window->getPeer(), nullptr);
    EXPECT_EQ (window->getPeer()->getUniqueID(), before + 2) << "peers made after the probe's";
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, 0, 1100, 720));
    EXPECT_EQ (window->getPeer()->getBounds().getWidth(), 1100);
    EXPECT_EQ (window->getPeer()->getBounds().getHeight(), 720);
}
