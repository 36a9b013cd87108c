// The sign-in page's keys and focus and the settings page's overwrite question: both need a
// real window on the X server.

#include "ErrorMapping.h"
#include "LoginView.h"
#include "SettingsView.h"
#include "support/FakeVendorServer.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
// No keyring is reachable here (the test main sees to it): a sign-in without remember-me
// cannot erase a stored session, and carries on.
class ViewWindowTest : public testing::Test
{
protected:
    void TearDown() override
    {
        while (auto* box = topAlertWindow())
            box->exitModalState (0);
        pumpFor (50);
    }

    juce::Component* focused() const { return juce::Component::getCurrentlyFocusedComponent(); }

    FakeVendorHome vendor;
    FakeVendorServer& server = vendor.server;
    AppContext context;
    ThemedHost host { 1100, 720 };
};
} // namespace

TEST_F (ViewWindowTest, SignInPageFocusAndReturnKeys)
{
    LoginView view (context);
    host.hold (view);
    ASSERT_TRUE (showAsFocusedWindow (host));
    auto ui = ViewAccess::parts (view);

    // Nothing remembered: the e-mail field takes the focus.
    ASSERT_TRUE (pumpUntil ([&] { return focused() == &ui.email; }, 2000));

    ui.email.setText ("customer@example.com", false);
    pressKey (XK_Return);
    EXPECT_EQ (focused(), &ui.password) << "Return in the e-mail field moves on";
    EXPECT_EQ (server.count ("POST", "/api/v2/auth/login"), 0);

    // Return and the password's first keys all queued before any is handled, as a quick typist
    // on a busy machine sends them: every key after Return belongs to the password.
    ui.email.grabKeyboardFocus();
    ASSERT_TRUE (typeInOneBurst ({ XK_Return, XK_s, XK_e, XK_c, XK_r, XK_e, XK_t }));
    EXPECT_TRUE (pumpUntil ([&] { return ui.password.getText() == "secret"; }, 3000))
        << "password field: \"" << ui.password.getText() << "\"";
    EXPECT_EQ (ui.email.getText(), "customer@example.com");
    EXPECT_EQ (focused(), &ui.password);
    EXPECT_EQ (server.count ("POST", "/api/v2/auth/login"), 0);

    ui.password.setText ("correct horse 1", false);
    pressKey (XK_Return);
    EXPECT_TRUE (pumpUntil ([&] { return server.count ("POST", "/api/v2/auth/login") == 1; }));
    ASSERT_TRUE (pumpUntil ([&] { return ! ui.busy; }));

    // Shown again with an address in the field: the password field takes the focus.
    view.setVisible (false);
    ui.email.grabKeyboardFocus();
    view.setVisible (true);
    EXPECT_TRUE (pumpUntil ([&] { return focused() == &ui.password; }, 2000));
}

// The commonest slip at any sign-in: a wrong password. The customer types the right one and
// presses Return, without reaching for the mouse.
TEST_F (ViewWindowTest, AWrongPasswordIsRetypedAndSentAgainWithTheKeyboardAlone)
{
    LoginView view (context);
    host.hold (view);
    ASSERT_TRUE (showAsFocusedWindow (host));
    auto ui = ViewAccess::parts (view);
    ASSERT_TRUE (pumpUntil ([&] { return focused() == &ui.email; }, 2000));

    ASSERT_TRUE (typeText ("customer@example.com"));
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([&] { return focused() == &ui.password; }, 2000));
    ASSERT_TRUE (typeText ("wrong horse"));
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("POST", "/api/v2/auth/login") == 1 && ! ui.busy; }));
    EXPECT_EQ (ui.status.getText(), ErrorMapping::badCredentials);
    EXPECT_EQ (ui.email.getText(), "customer@example.com");

    // The password waits, selected, where the keys go.
    EXPECT_EQ (focused(), &ui.password);
    EXPECT_EQ (ui.password.getHighlightedRegion(), juce::Range<int> (0, ui.password.getTotalNumChars()));

    ASSERT_TRUE (typeText ("correct horse 1"));
    EXPECT_EQ (ui.password.getText(), "correct horse 1") << "typing replaces the wrong password";
    pressKey (XK_Return);
    EXPECT_TRUE (pumpUntil ([&] { return context.auth.loggedIn.load(); }))
        << "sign-ins sent: " << server.count ("POST", "/api/v2/auth/login");
}

// After a refusal the field to mend takes the focus, with its text selected, but only while the
// page is on screen in the active window: a customer who turned to another window meanwhile
// keeps it there.
TEST_F (ViewWindowTest, TheFieldToMendTakesTheFocusOnlyOnScreenInTheActiveWindow)
{
    LoginView view (context);
    host.hold (view);
    auto ui = ViewAccess::parts (view);
    ThemedHost other (300, 200);
    other.setTopLeftPosition (700, 500);

    enum class Where { active, otherWindow, pageHidden };
    const struct
    {
        const char* what;
        const char* email;
        const char* password;
        Where where;
        juce::TextEditor* takesFocus; // nullptr: neither field takes it
        int requests;                 // sign-ins sent
    } cases[] = {
        { "wrong password", "customer@example.com", "wrong horse", Where::active, &ui.password, 1 },
        { "no at sign", "customer.example.com", "correct horse 1", Where::active, &ui.email, 0 },
        { "no password", "customer@example.com", "", Where::active, &ui.password, 0 },
        { "wrong password, another window active", "customer@example.com", "wrong horse", Where::otherWindow, nullptr, 1 },
        { "no at sign, another window active", "customer.example.com", "x", Where::otherWindow, nullptr, 0 },
        { "wrong password, page hidden", "customer@example.com", "wrong horse", Where::pageHidden, nullptr, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        view.setVisible (true);
        ASSERT_TRUE (showAsFocusedWindow (host));
        ui.email.setText (c.email, false);
        ui.password.setText (c.password, false);
        ui.login.grabKeyboardFocus();
        if (c.where == Where::otherWindow)
        {
            ASSERT_TRUE (showAsFocusedWindow (other));
        }
        if (c.where == Where::pageHidden)
            view.setVisible (false);

        server.clearRequests();
        view.submit();
        ASSERT_TRUE (pumpUntil ([&] { return server.count ("POST", "/api/v2/auth/login") == c.requests && ! ui.busy; }));
        EXPECT_NE (ui.status.getText(), "");

        if (c.takesFocus != nullptr)
        {
            EXPECT_EQ (focused(), c.takesFocus);
            EXPECT_EQ (c.takesFocus->getHighlightedRegion(), juce::Range<int> (0, c.takesFocus->getTotalNumChars()));
        }
        else
        {
            EXPECT_NE (focused(), &ui.email);
            EXPECT_NE (focused(), &ui.password);
        }
        if (c.where == Where::otherWindow)
        {
            EXPECT_TRUE (other.getPeer()->isFocused()) << "the other window keeps the focus";
            EXPECT_FALSE (host.getPeer()->isFocused());
        }
        EXPECT_EQ (ui.email.getText(), c.email);
        EXPECT_EQ (ui.password.getText(), c.password);
    }
}

TEST_F (ViewWindowTest, ThePasswordNeverReachesTheClipboard)
{
    LoginView view (context);
    host.hold (view);
    ASSERT_TRUE (showAsFocusedWindow (host));
    auto ui = ViewAccess::parts (view);

    juce::SystemClipboard::copyTextToClipboard ("on the clipboard before");
    ui.password.grabKeyboardFocus();
    ui.password.setText ("correct horse 1", false);
    ui.password.selectAll();
    ui.password.copy();
    ui.password.keyPressed (juce::KeyPress ('c', juce::ModifierKeys::ctrlModifier, 0));
    pumpFor (100);

    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "on the clipboard before");
}

TEST_F (ViewWindowTest, ExportAsksBeforeReplacingTheArchiveItNamed)
{
    SettingsView view (context);
    host.hold (view);
    ASSERT_TRUE (showAsFocusedWindow (host));
    auto ui = ViewAccess::parts (view);

    TempDir target;
    const auto archive = target / "support.zip";
    archive.replaceWithText ("an older archive");
    std::function<void (const juce::File&)> answer;
    ui.launchSaveDialog = [&answer] (const auto&, auto callback) { answer = std::move (callback); };

    for (const bool replace : { false, true })
    {
        ui.exportButton.triggerClick();
        ASSERT_TRUE (pumpUntil ([&answer] { return answer != nullptr; }));
        std::exchange (answer, nullptr) (target / "support"); // typed without ".zip"

        juce::AlertWindow* box = nullptr;
        ASSERT_TRUE (pumpUntil ([&box] { return (box = topAlertWindow()) != nullptr; }, 3000));
        EXPECT_TRUE (box->getName().contains ("support.zip"));
        alertButton (*box, replace ? "Replace" : "Cancel")->triggerClick();
        ASSERT_TRUE (pumpUntil ([] { return topAlertWindow() == nullptr; }, 3000));
        pumpFor (50);

        if (replace)
        {
            EXPECT_EQ (juce::ZipFile (archive).getNumEntries(), 1);
            EXPECT_EQ (ui.status.getText(), "Support log exported to " + archive.getFullPathName());
        }
        else
        {
            EXPECT_EQ (archive.loadFileAsString(), "an older archive");
            EXPECT_EQ (ui.status.getText(), "");
        }
        EXPECT_FALSE ((target / "support").exists());
    }
}
