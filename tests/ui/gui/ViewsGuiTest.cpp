// The sign-in page's keys and focus and the settings page's overwrite question: both need a
// real window on the X server.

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
