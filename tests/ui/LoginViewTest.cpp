#include "ErrorMapping.h"
#include "LoginView.h"
#include "Theme.h"
#include "Logo.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include "BuildConfig.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
const juce::String email = "customer@example.com";
const juce::String password = "correct horse 1";
const juce::String loginRoute = "/api/v2/auth/login";
const juce::String resetRoute = "/api/v2/auth/password-reset";
const juce::String webHost (BuildConfig::webHost);
// The link's tooltip and every page the forgot-password link opens must equal this address, built
// from the configured web host.
const juce::String resetPage = "https://" + webHost + "/my-account/lost-password/";

// Fixture for the sign-in view; the view, its context with the auth service, and the fake server
// come from the base template.
class LoginViewTest : public KeyringViewTest<LoginView, 1100, 720>
{
protected:
    // Looked up on every use; each test reaches the fields, labels, buttons and the busy flag
    // through this.
    ViewAccess::LoginParts ui() { return ViewAccess::parts (*view); }

    // Fills both fields with change messages off, which the false argument selects; submit reads
    // the text from the fields, so the tests need nothing more.
    void type (const juce::String& address, const juce::String& secret)
    {
        ui().email.setText (address, false);
        ui().password.setText (secret, false);
    }

    // Submits and waits for the result to be shown.
    void submitAndWait()
    {
        view->submit();
        ASSERT_TRUE (pumpUntil ([this] { return ! ui().busy; }));
    }

    // Records each page the view asks to open; waitForCalls(n) waits for the running total of
    // calls to reach n, and calls() gives each call's arguments.
    OpenerStandIn opener;
};
} // namespace

// Each row lacks something: a password, an @ in the address, any address, or anything but blanks.
// Compare the next test, where "@" alone and a password of spaces are both sent: the addresses
// that pass contain an @, and a blank password still passes.
TEST_F (LoginViewTest, IncompleteInputIsRefusedWithoutARequest)
{
    const struct
    {
        const char* address;
        const char* secret;
    } cases[] = { { "customer@example.com", "" }, { "customer.example.com", "pw" }, { "", "pw" }, { "  ", "" } };

    for (const auto& c : cases)
    {
        type (c.address, c.secret);
        view->submit();
        // The refusal is synchronous: nothing is pumped before these checks, and both fields keep
        // what was typed.
        EXPECT_EQ (ui().status.getText(), "Please enter your email address and password.") << c.address;
        EXPECT_EQ (textColour (ui().status), Theme::error);
        EXPECT_FALSE (ui().busy);
        EXPECT_EQ (ui().email.getText(), juce::String (c.address));
        EXPECT_EQ (ui().password.getText(), juce::String (c.secret));
    }
    // Gives a wrongly started request time to reach the fake server before the count.
    pumpFor (100);
    EXPECT_EQ (server.count ("POST", loginRoute), 0);
}

TEST_F (LoginViewTest, WhatIsSentIsTheTrimmedAddressAndThePasswordAsTyped)
{
    const struct
    {
        const char* address;
        const char* secret;
        const char* sentAddress;
    } cases[] = { { "  customer@example.com  ", "correct horse 1", "customer@example.com" },
                  { "@", "x", "@" },
                  { "customer@example.com", "   ", "customer@example.com" } };

    for (const auto& c : cases)
    {
        // Each row counts only its own requests.
        server.clearRequests();
        type (c.address, c.secret);
        view->submit();
        // Straight after submit, before any message is pumped, the view is busy: grey status, the
        // button relabelled and disabled, and the password field locked.
        EXPECT_TRUE (ui().busy);
        EXPECT_EQ (ui().status.getText(), "Contacting the VESK licensing server...");
        EXPECT_EQ (textColour (ui().status), Theme::textDim);
        EXPECT_EQ (ui().login.getButtonText(), "Logging in...");
        EXPECT_FALSE (ui().login.isEnabled());
        EXPECT_FALSE (ui().password.isEnabled());
        ASSERT_TRUE (pumpUntil ([this] { return ! ui().busy; }));

        const auto sent = server.requestsTo ("POST", loginRoute);
        ASSERT_EQ (sent.size(), 1u) << c.address;
        // Blanks are cut from the ends of the address only; the third row's password of spaces is
        // sent unchanged.
        EXPECT_EQ (sent[0].json()["email"].toString(), juce::String (c.sentAddress));
        EXPECT_EQ (sent[0].json()["password"].toString(), juce::String (c.secret));
        EXPECT_EQ (ui().email.getText(), juce::String (c.address)) << "the field keeps what was typed";
        context->auth.sessionLost(); // ready for the next row
    }
}

TEST_F (LoginViewTest, AFailedSignInShowsWhyAndKeepsThePassword)
{
    // The first row expects the text ErrorMapping builds from this same 403, so the check follows
    // the mapping's wording; the second expects the bad-credentials text for a wrong password.
    server.script ("POST", loginRoute, FakeResponse::error (403, "account_disabled", "Disabled."));
    const struct
    {
        const char* secret;
        juce::String shown;
    } cases[] = {
        { "correct horse 1", ErrorMapping::customerMessage ({ 403, "account_disabled", "Disabled.", {}, {}, false }) },
        { "wrong horse", ErrorMapping::badCredentials },
    };

    for (const auto& c : cases)
    {
        type (email, c.secret);
        submitAndWait();
        EXPECT_EQ (ui().status.getText(), c.shown);
        EXPECT_EQ (textColour (ui().status), Theme::error);
        // A failure leaves the password in its field and the button usable for another try.
        EXPECT_EQ (ui().password.getText(), juce::String (c.secret));
        EXPECT_EQ (ui().login.getButtonText(), "Log in");
        EXPECT_TRUE (ui().login.isEnabled());
    }
}

TEST_F (LoginViewTest, ASuccessfulSignInEmptiesThePasswordAndLogsItNowhere)
{
    ui().email.setText (email, false);
    ui().password.insertTextAtCaret (password); // typed, so undo remembers it
    ui().remember.setToggleState (true, juce::dontSendNotification);
    submitAndWait();

    EXPECT_TRUE (context->auth.loggedIn);
    EXPECT_EQ (ui().status.getText(), "");
    EXPECT_EQ (textColour (ui().status), Theme::ok);
    // Success clears the password and its undo history as well, so undo() finds nothing to
    // restore.
    EXPECT_EQ (ui().password.getText(), "");
    EXPECT_FALSE (ui().password.undo()) << "undo would bring the password back";
    EXPECT_EQ (ui().password.getText(), "");
    EXPECT_EQ (ui().login.getButtonText(), "Log in");

    // The log file must record the sign-in without the password that was typed.
    const auto log = Settings::logDirectory().getChildFile ("vsk.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("login ok"));
    EXPECT_FALSE (log.contains (password));
}

TEST_F (LoginViewTest, ResetShowsWhatTheLastSignInRemembered)
{
    // The false row runs after a sign-in that remembered the address, so it also shows that
    // signing in with remember off drops the stored address.
    for (const bool remember : { true, false })
    {
        type (email, password);
        ui().remember.setToggleState (remember, juce::dontSendNotification);
        submitAndWait();
        context->auth.sessionLost();

        view->reset();
        EXPECT_EQ (ui().email.getText(), remember ? email : juce::String());
        EXPECT_EQ (ui().remember.getToggleState(), remember);
        EXPECT_EQ (ui().password.getText(), "");
        EXPECT_EQ (ui().status.getText(), "");
    }
}

TEST_F (LoginViewTest, SubmitWhileBusyDoesNothing)
{
    // The 300 ms delay keeps the first request open while the second submit and the click arrive;
    // both are dropped, leaving one request.
    server.script ("POST", loginRoute, FakeResponse::error (401, "invalid_credentials", "No.").withDelay (300));
    type (email, password);
    view->submit();
    view->submit();
    ui().login.triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return ! ui().busy; }));
    // The click is delivered as a message, so extra pumping lets any request it might start arrive
    // before the count.
    pumpFor (100);
    EXPECT_EQ (server.count ("POST", loginRoute), 1);
}

// Every click opens the reset page, but the reset request goes out only when the address field
// holds non-blank text; "not-an-address" is sent, so unlike sign-in no @ is needed here.
TEST_F (LoginViewTest, ForgotPasswordOpensThePageOnceAndAsksOnlyWithAnAddress)
{
    const struct
    {
        const char* address;
        bool requested;
    } cases[] = { { "", false }, { "   ", false }, { "not-an-address", true }, { " customer@example.com ", true } };

    int runs = 0;
    for (const auto& c : cases)
    {
        server.clearRequests();
        ui().email.setText (c.address, false);
        // A marker status, so a row can tell whether the view wrote anything.
        ui().status.setText ("earlier", juce::dontSendNotification);
        ui().forgot.triggerClick();
        // runs is the number of clicks so far; the opener must reach that total.
        ASSERT_TRUE (opener.waitForCalls (++runs)) << c.address;

        if (c.requested)
        {
            // Waits for the view to replace the marker with the reset outcome.
            ASSERT_TRUE (pumpUntil ([this] { return ui().status.getText() != "earlier"; })) << c.address;
            EXPECT_EQ (server.count ("POST", resetRoute), 1) << c.address;
            EXPECT_EQ (ui().status.getText(),
                       "If an account exists for that email, a password reset link has been sent.");
            EXPECT_EQ (textColour (ui().status), Theme::ok);
        }
        else
        {
            pumpFor (200);
            EXPECT_EQ (server.count ("POST", resetRoute), 0) << c.address;
            EXPECT_EQ (ui().status.getText(), "earlier");
        }
    }

    pumpFor (100);
    const auto opened = opener.calls();
    ASSERT_EQ (opened.size(), (int) std::size (cases)) << "one page per click";
    for (const auto& run : opened)
        EXPECT_EQ (run, juce::StringArray (resetPage));
}

TEST_F (LoginViewTest, ForgotPasswordWorksWhileSigningIn)
{
    // The login answer is delayed 500 ms so the click lands while the view is busy; the link stays
    // enabled and its reset request goes out without waiting for the sign-in.
    server.script ("POST", loginRoute, FakeResponse::error (401, "invalid_credentials", "No.").withDelay (500));
    type (email, password);
    view->submit();
    ASSERT_TRUE (ui().busy);
    EXPECT_TRUE (ui().forgot.isEnabled());

    ui().forgot.triggerClick();
    EXPECT_TRUE (opener.waitForCalls (1));
    EXPECT_TRUE (pumpUntil ([this] { return server.count ("POST", resetRoute) == 1; }));
    ASSERT_TRUE (pumpUntil ([this] { return ! ui().busy; }));
}

TEST_F (LoginViewTest, CardLayoutFollowsTheWindow)
{
    const struct
    {
        // The card is 440 x 520, centred by halving the free space: (1100 - 440) / 2 = 330 and
        // (720 - 520) / 2 = 100. Free space may be negative: (401 - 440) / 2 gives -19, since the
        // division rounds toward zero.
        int width, height, cardX, cardY;
    } cases[] = { { 1100, 720, 330, 100 }, { 401, 720, -19, 100 }, { 900, 600, 230, 40 }, { 300, 200, -70, -160 } };

    for (const auto& c : cases)
    {
        view->setSize (c.width, c.height);
        EXPECT_EQ (view->cardBounds(), juce::Rectangle<int> (c.cardX, c.cardY, 440, 520)) << c.width;

        const struct
        {
            juce::Component& child;
            int offset, height;
        } rows[] = { { ui().title, 96, 30 },       { ui().subtitle, 126, 22 }, { ui().emailLabel, 166, 18 },
                     { ui().email, 184, 34 },       { ui().passwordLabel, 228, 18 }, { ui().password, 246, 34 },
                     { ui().remember, 288, 24 },    { ui().login, 324, 38 },    { ui().forgot, 370, 22 },
                     { ui().status, 398, 40 } };
        for (const auto& row : rows)
            EXPECT_EQ (row.child.getBounds(), juce::Rectangle<int> (c.cardX + 40, c.cardY + row.offset, 360, row.height))
                << c.width << " " << row.child.getBounds().toString();

        // The footer is the bottom 28 px at full width.
        EXPECT_EQ (ui().footer.getBounds(), juce::Rectangle<int> (0, c.height - 28, c.width, 28));
    }

    // With less height than the 28 px footer, the footer is clamped to the window instead of
    // starting above it.
    view->setSize (500, 20);
    EXPECT_EQ (ui().footer.getBounds(), juce::Rectangle<int> (0, 0, 500, 20)) << "a tiny page is all footer";

    // The logo keeps its proportions at 56 px: 166 wide, centred on the card.
    EXPECT_EQ (Logo::widthForHeight (Logo::load (LoginView::logoHeight), 56), 166);

    // Kept at the sizes the views draw it, not as the 1200 x 406 master, and shared between views.
    const auto scale = Theme::displayScale();
    // From the 1200 x 406 master, 56 x 1200 / 406 is about 165.5, giving 166; a height of 40 gives
    // about 118.2, so 118.
    for (const auto& drawn : { juce::Point<int> (166, 56), juce::Point<int> (118, 40) })
    {
        const auto logo = Logo::load (drawn.y);
        // The image holds device pixels: each side is the drawn size times the display scale,
        // rounded.
        EXPECT_EQ (logo.getBounds(), juce::Rectangle<int> (juce::roundToInt ((float) drawn.x * scale),
                                                           juce::roundToInt ((float) drawn.y * scale)));
        EXPECT_EQ (Logo::widthForHeight (logo, drawn.y), drawn.x);
        // Two loads at one height return the same pixel data, so both views share one image.
        EXPECT_EQ (logo.getPixelData(), Logo::load (drawn.y).getPixelData());
    }
}

TEST_F (LoginViewTest, TextsOfThePage)
{
    // The subtitle, footer and link tooltip all carry the configured web host.
    EXPECT_EQ (ui().subtitle.getText(), "Log in with your " + webHost + " account");
    EXPECT_EQ (ui().footer.getText(), "VESK License Manager 1.0.7  -  Vesk Audio  -  " + webHost);
    EXPECT_EQ (ui().password.getPasswordCharacter(), (juce::juce_wchar) 0x2022);
    EXPECT_EQ (ui().forgot.getTooltip(), resetPage);
}
