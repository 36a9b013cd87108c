/*
 * Tests HeaderBar in a 1100 by 76 view of the KeyringViewTest fixture, reaching its parts through
 * ViewAccess: child bounds at two widths, the busy state held by the refresh button alone, buttons
 * running only callbacks that are set, and user lines that follow the session. signIn logs in
 * through the context's auth against the fake server and pumps on so the change message reaches
 * the bar.
 */
#include "HeaderBar.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
class HeaderBarTest : public KeyringViewTest<HeaderBar, 1100, 76>
{
protected:
    ViewAccess::HeaderParts ui() { return ViewAccess::parts (*view); }

    void signIn()
    {
        bool done = false;
        context->auth.login ("customer@example.com", "correct horse 1", false, [&done] (auto) { done = true; });
        ASSERT_TRUE (pumpUntil ([&done] { return done; }));
        pumpFor (50); // the change message follows the result
    }

};
} // namespace

TEST_F (HeaderBarTest, LayoutAtFullAndNarrowWidths)
{
    // At 1100 the logout button ends 16 px from the right edge (994 + 90 = 1084) and refresh ends
    // 8 px before it (876 + 110 = 986).
    const struct
    {
        int width;
        juce::Rectangle<int> title, logout, refresh, userName, userEmail;
    } cases[] = {
        { 1100, { 148, 12, 260, 52 }, { 994, 22, 90, 32 }, { 876, 22, 110, 32 }, { 408, 12, 452, 26 }, { 408, 38, 452, 26 } },
        // The working area (268) holds the logo slot (132) and 136 of title; the rest is empty.
        { 300, { 148, 12, 136, 52 }, { 239, 22, 90, 32 }, { 229, 22, 110, 32 }, { 284, 12, 0, 26 }, { 284, 38, 0, 26 } },
    };

    for (const auto& c : cases)
    {
        view->setSize (c.width, 76);
        EXPECT_EQ (ui().title.getBounds(), c.title) << c.width;
        EXPECT_EQ (ui().logout.getBounds(), c.logout) << c.width;
        EXPECT_EQ (ui().refresh.getBounds(), c.refresh) << c.width;
        EXPECT_EQ (ui().userName.getBounds(), c.userName) << c.width;
        EXPECT_EQ (ui().userEmail.getBounds(), c.userEmail) << c.width;
    }

    // Without a logo the title starts right after the 14 px gap.
    ui().logo = {};
    // After the 300 case this changes the size, so the bar lays out again without the logo: 30 is
    // 16 + 14, where 16 is where the logo slot began (148 - 132).
    view->setSize (1100, 76);
    EXPECT_EQ (ui().title.getX(), 30);
}

TEST_F (HeaderBarTest, BusyStateLivesInTheRefreshButtonOnly)
{
    view->setBusy (true);
    EXPECT_EQ (ui().refresh.getButtonText(), "Refreshing...");
    EXPECT_FALSE (ui().refresh.isEnabled());
    EXPECT_TRUE (ui().logout.isEnabled());

    // Busy is not counted: two true calls are ended by a single false.
    view->setBusy (true);
    view->setBusy (false);
    EXPECT_EQ (ui().refresh.getButtonText(), "Refresh");
    EXPECT_TRUE (ui().refresh.isEnabled());
}

TEST_F (HeaderBarTest, ButtonsRunOnlyTheirCallbacks)
{
    // With no callbacks set, clicks must do nothing at all, leaving calls empty once callbacks are
    // assigned.
    ui().refresh.triggerClick(); // no callbacks yet: nothing happens
    ui().logout.triggerClick();
    pumpFor (50);

    juce::StringArray calls;
    view->onRefresh = [&calls] { calls.add ("refresh"); };
    view->onLogout = [&calls] { calls.add ("logout"); };
    ui().refresh.triggerClick();
    ui().logout.triggerClick();
    pumpFor (50);
    // Each callback ran once, in the order of the clicks, and neither ran the other.
    EXPECT_EQ (calls, juce::StringArray ("refresh", "logout"));
}

TEST_F (HeaderBarTest, UserLinesFollowTheSession)
{
    EXPECT_EQ (ui().userName.getText(), "");
    EXPECT_EQ (ui().userEmail.getText(), "");

    signIn();
    EXPECT_EQ (ui().userName.getText(), "Test Customer");
    EXPECT_EQ (ui().userEmail.getText(), "customer@example.com");

    // Hidden before the session is lost, so the lines must still clear without the bar showing.
    view->setVisible (false); // a hidden bar still follows
    context->auth.sessionLost();
    pumpFor (50);
    EXPECT_EQ (ui().userName.getText(), "");
    EXPECT_EQ (ui().userEmail.getText(), "");

    // An account without a display name shows its address twice.
    auto session = juce::JSON::parse (R"({"access_token": "a", "refresh_token": "r", "expires_in": 900,
                                          "user": {"id": "u-2", "email": "anon@example.com", "display_name": ""}})");
    // A login answer whose display name is empty; the next signIn receives this session instead of
    // the default one.
    server.script ("POST", "/api/v2/auth/login", FakeResponse::json (200, session));
    signIn();
    EXPECT_EQ (ui().userName.getText(), "anon@example.com");
    EXPECT_EQ (ui().userEmail.getText(), "anon@example.com");
}
