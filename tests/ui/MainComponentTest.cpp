#include "MainComponent.h"
#include "support/InstallManagerTestAccess.h"
#include "support/ScopedPlatform.h"
#include "support/StandInSystem.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vsk;
using namespace vsk::test;

namespace
{
const juce::String listingPath = "/api/v2/account/products";
// Compared word for word in the session-expiry test, where the same words in lower case must not
// end the session.
const juce::String sessionExpiredText = "Your session has expired. Please log in again.";

// The whole window's content on fresh services, against the fake vendor. Signing in stores or
// erases the session in the keyring, so these run on the private test keyring only.
class MainComponentTest : public KeyringTest
{
protected:
    void SetUp() override
    {
        KeyringTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // An empty product listing by default, so each sign-in's refresh finds nothing unless a
        // test sets products.
        server.setProducts (juce::Array<juce::var>());
    }

    void TearDown() override
    {
        // The component was built on the context, so it is destroyed first; the base tear-down
        // runs last.
        main.reset();
        context.reset();
        KeyringTest::TearDown();
    }

    // Builds the component; with a newer release on offer, waits for its start-up check.
    void open (bool newerRelease = false)
    {
        // The footer reports build 1.0.7, so 1.1.0 counts as newer and the banner appears after
        // sign-in.
        if (newerRelease)
            server.setRelease (ApiClient::object ({ { "version", "1.1.0" }, { "filename", "lm.pkg" } }));
        // Fresh services on every open; the component is built on them afterwards.
        context = std::make_unique<AppContext>();
        main = std::make_unique<MainComponent> (*context);
        ASSERT_TRUE (pumpUntil ([this] { return context->selfUpdate.getState().checked; }));
        pumpFor (50); // the check's change message
    }

    ViewAccess::MainParts ui() { return ViewAccess::parts (*main); }

    // Without waiting for the layout, for sessions that may end again before a look at it.
    void signIn (bool waitForLayout = true)
    {
        bool done = false;
        // remember is false; the callback only marks the attempt done, whatever its outcome.
        context->auth.login ("customer@example.com", "correct horse 1", false, [&done] (auto) { done = true; });
        ASSERT_TRUE (pumpUntil ([&done] { return done; }));
        if (waitForLayout)
        {
            ASSERT_TRUE (pumpUntil ([this] { return ui().showingLoggedIn; }));
        }
    }

    void waitForRefresh()
    {
        // Some pumping follows once the flag drops, as open() does after the release check.
        ASSERT_TRUE (pumpUntil ([this] { return ! context->catalog.refreshing; }));
        pumpFor (50);
    }

    void signOut()
    {
        // Calls the header's log-out callback directly instead of clicking, then waits for the
        // sign-in page.
        ui().header.onLogout();
        ASSERT_TRUE (pumpUntil ([this] { return ! ui().showingLoggedIn; }));
    }

    // A click is delivered as a message.
    static void click (juce::Button& button)
    {
        button.triggerClick();
        pumpFor (30);
    }

    // True only when the label and both buttons are visible.
    bool bannerShown() { return ui().bannerLabel.isVisible() && ui().updateNow.isVisible() && ui().later.isVisible(); }

    FakeVendorHome vendor;
    // Declared after vendor, so the reference binds to a member that is already built.
    FakeVendorServer& server = vendor.server;
    // Collects every dialog request the window makes, in order; tests read, answer and clear them.
    BoxRecorder boxes;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<MainComponent> main;
};
} // namespace

TEST_F (MainComponentTest, SigningInShowsTheProductsPageAndStartsARefreshSigningOutTheSignInPage)
{
    server.setProducts (juce::Array<juce::var> ({ ApiClient::object (
        { { "license_id", "lic-1" }, { "product_id", "com.vesk.a" },
          { "product", ApiClient::object ({ { "name", "A" }, { "current_version", "1.0" } }) } }) }));
    // This delayed empty answer is what the sign-in's refresh gets; the 400 ms delay keeps it
    // running while the header is checked.
    server.script ("GET", listingPath, FakeResponse::json (200, juce::JSON::parse (R"({"products": []})")).withDelay (400));
    open (true);

    // Before sign-in only the sign-in page shows, and it fills the whole component.
    EXPECT_TRUE (ui().login.isVisible());
    for (auto* hidden : std::initializer_list<juce::Component*> { &ui().header, &ui().productsTab, &ui().buildInfo,
                                                                  &ui().products, &ui().updates, &ui().settings })
        EXPECT_FALSE (hidden->isVisible());
    EXPECT_FALSE (bannerShown()) << "the banner waits for a sign-in";
    EXPECT_EQ (ui().login.getBounds(), main->getLocalBounds());

    click (ui().settingsTab); // the page last shown does not survive a sign-in
    signIn();
    EXPECT_FALSE (ui().login.isVisible());
    EXPECT_TRUE (ui().header.isVisible());
    EXPECT_TRUE (ui().products.isVisible());
    EXPECT_FALSE (ui().settings.isVisible());
    EXPECT_EQ (ui().currentPage, MainComponent::Page::ProductsPage);
    EXPECT_TRUE (bannerShown());
    EXPECT_EQ (ui().bannerLabel.getText(), "  A new version of VESK License Manager is available: 1.1.0");
    // The footer shows the build and the address of the server the services talk to.
    EXPECT_EQ (ui().buildInfo.getText(), "VESK License Manager 1.0.7   -   " + server.baseUrl());
    EXPECT_TRUE (context->catalog.refreshing);
    EXPECT_EQ (ViewAccess::parts (ui().header).refresh.getButtonText(), "Refreshing...");

    waitForRefresh();
    EXPECT_EQ (server.count ("GET", listingPath), 1);
    EXPECT_EQ (ViewAccess::parts (ui().header).refresh.getButtonText(), "Refresh");
    // A refresh that succeeds opens no box.
    EXPECT_TRUE (boxes.boxes.empty());

    signOut();
    EXPECT_TRUE (ui().login.isVisible());
    EXPECT_FALSE (ui().header.isVisible());
    EXPECT_FALSE (ui().products.isVisible());
    EXPECT_FALSE (bannerShown());
    // Signing out empties the catalogue and tells the server once.
    EXPECT_TRUE (context->catalog.getEntries().isEmpty());
    EXPECT_EQ (server.count ("POST", "/api/v2/auth/logout"), 1);
}

TEST_F (MainComponentTest, LayoutAtTheWindowsSizes)
{
    open (true);
    signIn();
    waitForRefresh();

    using R = juce::Rectangle<int>;
    const struct
    {
        int width, height;
        bool banner;
        // From the first row: the header is 76 high; the tabs sit at y 82, 16 in from the left,
        // 130, 190 and 130 wide with 6 between (16 + 130 + 6 = 152, 152 + 190 + 6 = 348). The
        // footer is the bottom 24 px within 16 px margins, 1100 - 32 = 1068 wide. The page starts
        // at 124 and is 568 high, or 532 with the banner, which takes 36.
        R header, products, updates, settings, footer, page, bannerLabel, updateNow, later;
    } cases[] = {
        // "Later" cannot be undone: the rows with the banner come first.
        { 1100, 720, true, { 0, 0, 1100, 76 }, { 16, 82, 130, 32 }, { 152, 82, 190, 32 }, { 348, 82, 130, 32 },
          { 16, 696, 1068, 24 }, { 16, 124, 1068, 532 }, { 16, 662, 876, 32 }, { 898, 666, 110, 24 },
          { 1014, 666, 70, 24 } },
        { 200, 100, true, { 0, 0, 200, 76 }, { 16, 82, 130, 12 }, { 152, 82, 32, 12 }, { 184, 82, 0, 12 },
          { 16, 100, 168, 0 }, { 16, 104, 168, 0 }, { 16, 102, 0, 0 }, { 16, 106, 92, 0 }, { 114, 106, 70, 0 } },
        { 1100, 720, false, { 0, 0, 1100, 76 }, { 16, 82, 130, 32 }, { 152, 82, 190, 32 }, { 348, 82, 130, 32 },
          { 16, 696, 1068, 24 }, { 16, 124, 1068, 568 }, {}, {}, {} },
        // The window's minimum: the tabs keep their widths.
        { 900, 600, false, { 0, 0, 900, 76 }, { 16, 82, 130, 32 }, { 152, 82, 190, 32 }, { 348, 82, 130, 32 },
          { 16, 576, 868, 24 }, { 16, 124, 868, 448 }, {}, {}, {} },
        // One pixel short of the 462 the tabs need: the last one is cut.
        { 493, 400, false, { 0, 0, 493, 76 }, { 16, 82, 130, 32 }, { 152, 82, 190, 32 }, { 348, 82, 129, 32 },
          { 16, 376, 461, 24 }, { 16, 124, 461, 248 }, {}, {}, {} },
    };

    // Banner row of the first case: Later ends 16 px from the right at 1014 + 70 = 1084, Update
    // now is 6 before it at 898, and the label fills the rest, 876 wide. At 200 x 100 heights fall
    // to 0, the second tab shrinks to 200 - 16 - 152 = 32 and the third to 0. At 493 the tabs' 462
    // plus two 16 px margins (494) do not fit, so the third tab is 129 wide.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height) + (c.banner ? " with banner" : ""));
        // Each row without a banner clicks Later before resizing; since Later is permanent, every
        // banner row must come first.
        if (! c.banner)
            click (ui().later);
        main->setSize (c.width, c.height);
        // The overlay always covers the whole component.
        EXPECT_EQ (ui().overlay.getBounds(), main->getLocalBounds());
        EXPECT_EQ (ui().header.getBounds(), c.header);
        EXPECT_EQ (ui().productsTab.getBounds(), c.products);
        EXPECT_EQ (ui().updatesTab.getBounds(), c.updates);
        EXPECT_EQ (ui().settingsTab.getBounds(), c.settings);
        EXPECT_EQ (ui().buildInfo.getBounds(), c.footer);
        for (auto* page : std::initializer_list<juce::Component*> { &ui().products, &ui().updates, &ui().settings })
            EXPECT_EQ (page->getBounds(), c.page);
        EXPECT_EQ (bannerShown(), c.banner);
        if (c.banner)
        {
            EXPECT_EQ (ui().bannerLabel.getBounds(), c.bannerLabel);
            EXPECT_EQ (ui().updateNow.getBounds(), c.updateNow);
            EXPECT_EQ (ui().later.getBounds(), c.later);
        }
    }
}

TEST_F (MainComponentTest, NoSizeIsEverNegative)
{
    open (true);
    signIn();
    waitForRefresh();

    // Sizes down to 0 x 0 and a 1 px width, all below what the header, tabs and footer need.
    for (const auto& size : { juce::Point<int> { 10, 10 }, { 0, 0 }, { 40, 90 }, { 1, 130 } })
    {
        main->setSize (size.x, size.y);
        // Every direct child, hidden or not, must get non-negative bounds.
        for (auto* child : main->getChildren())
        {
            EXPECT_GE (child->getWidth(), 0) << size.toString();
            EXPECT_GE (child->getHeight(), 0) << size.toString();
        }
    }
}

TEST_F (MainComponentTest, TabsShowTheirPageAndTheCurrentOneStaysOn)
{
    open();
    signIn();
    waitForRefresh();

    // The second row clicks the current tab again; it must stay on, not toggle off.
    const struct
    {
        juce::TextButton& tab;
        juce::Component& page;
        MainComponent::Page id;
    } tabs[] = {
        { ui().updatesTab, ui().updates, MainComponent::Page::UpdatesPage },
        { ui().updatesTab, ui().updates, MainComponent::Page::UpdatesPage }, // the current tab again
        { ui().settingsTab, ui().settings, MainComponent::Page::SettingsPage },
        { ui().productsTab, ui().products, MainComponent::Page::ProductsPage },
    };

    for (const auto& clicked : tabs)
    {
        click (clicked.tab);
        EXPECT_EQ (ui().currentPage, clicked.id);
        for (const auto& other : tabs)
        {
            // Tabs are matched by address, so both updates rows refer to the same button.
            const auto current = &other.tab == &clicked.tab;
            EXPECT_EQ (other.page.isVisible(), current);
            EXPECT_EQ (other.tab.getToggleState(), current);
            const auto colour = current ? Theme::buttonPrimary : Theme::buttonNeutral;
            // Both colour ids are checked, so the tab looks the same whether JUCE draws it with
            // its on or its off colour.
            EXPECT_EQ (other.tab.findColour (juce::TextButton::buttonColourId), colour);
            EXPECT_EQ (other.tab.findColour (juce::TextButton::buttonOnColourId), colour);
        }
    }
}

TEST_F (MainComponentTest, OnlyTheExactSessionExpiredTextEndsTheSession)
{
    open();

    // A 401 whose renewal is refused ends the session with an info box; the exact wording in other
    // case, and an unreachable server, keep it and give a warning box.
    const struct
    {
        const char* label;
        std::function<void()> arrange;
        juce::String title, message;
        bool stillSignedIn;
    } cases[] = {
        { "listing answered 401, renewal refused",
          [this]
          {
              server.script ("GET", listingPath, FakeResponse::error (401, "token_expired", "Expired."));
              server.script ("POST", "/api/v2/auth/refresh", FakeResponse::error (401, "refresh_reused", "Used."));
          },
          "Session expired", sessionExpiredText, false },
        { "the same words in other case",
          [this]
          {
              // When the session survives, the box shows the server's own message unchanged.
              server.script ("GET", listingPath,
                             FakeResponse::error (409, "conflict", "your session has expired. please log in again."));
          },
          "Could not refresh", "your session has expired. please log in again.", true },
        { "server unreachable",
          [this] { server.script ("GET", listingPath, FakeResponse::error (503, "busy", "Busy."), 3); },
          "Could not refresh", "Unable to contact the VESK licensing server.", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Arranged before sign-in, since signing in starts the refresh that fails.
        c.arrange();
        // Cleared after arranging, so only this row's box is counted.
        boxes.boxes.clear();
        signIn (false); // starts the refresh that fails
        ASSERT_TRUE (pumpUntil ([this] { return ! boxes.boxes.empty(); }));
        pumpFor (50);

        ASSERT_EQ (boxes.boxes.size(), 1u);
        const auto& box = boxes.boxes.front();
        // The box kind follows the outcome: info when the session ended, warning when it survives.
        EXPECT_EQ (box.kind, c.stillSignedIn ? Dialogs::Request::Kind::warning : Dialogs::Request::Kind::info);
        EXPECT_EQ (box.parent, main.get());
        EXPECT_EQ (box.title, c.title);
        EXPECT_EQ (box.message, c.message);
        EXPECT_EQ ((bool) context->auth.loggedIn, c.stillSignedIn);
        EXPECT_EQ (ui().login.isVisible(), ! c.stillSignedIn);
        // Either way the refresh button is usable again.
        EXPECT_TRUE (ViewAccess::parts (ui().header).refresh.isEnabled());
        EXPECT_EQ (server.count ("POST", "/api/v2/auth/logout"), 0) << "a lost session asks nothing of the server";

        // Rows that kept the session end it here, so every row starts from the sign-in page.
        if (c.stillSignedIn)
            context->auth.sessionLost();
        ASSERT_TRUE (pumpUntil ([this] { return ! ui().showingLoggedIn; }));
    }
}

TEST_F (MainComponentTest, RefreshWhileARefreshRunsIsRefusedAndTheButtonComesBack)
{
    open();
    // A 1500 ms answer keeps the first refresh running through all the checks below.
    server.script ("GET", listingPath, FakeResponse::json (200, juce::JSON::parse (R"({"products": []})")).withDelay (1500));
    signIn();
    auto& refresh = ViewAccess::parts (ui().header).refresh;
    // The button is disabled during the refresh, so the second request goes through the header's
    // callback.
    EXPECT_FALSE (refresh.isEnabled());

    ui().header.onRefresh();
    ASSERT_EQ (boxes.boxes.size(), 1u) << "refused at once, before any message was pumped";
    EXPECT_EQ (boxes.boxes[0].kind, Dialogs::Request::Kind::warning);
    EXPECT_EQ (boxes.boxes[0].title, "Could not refresh");
    EXPECT_EQ (boxes.boxes[0].message, "A refresh is already running.");
    // The refusal re-enables the button at once, though the first refresh is still running.
    EXPECT_TRUE (refresh.isEnabled());
    EXPECT_EQ (refresh.getButtonText(), "Refresh");

    waitForRefresh();
    // Only the first refresh reached the server, and its success added no box.
    EXPECT_EQ (server.count ("GET", listingPath), 1);
    EXPECT_EQ (boxes.boxes.size(), 1u);
}

TEST_F (MainComponentTest, LaterHidesTheBannerForTheRestOfTheRun)
{
    open (true);
    signIn();
    waitForRefresh();
    ASSERT_TRUE (bannerShown());
    const auto pageHeight = ui().products.getHeight();

    click (ui().later);
    EXPECT_FALSE (bannerShown());
    // Hiding the banner hands its height to the page.
    EXPECT_EQ (ui().products.getHeight(), pageHeight + MainComponent::bannerHeight);

    signOut();
    signIn();
    waitForRefresh();
    EXPECT_FALSE (bannerShown()) << "a new sign-in does not bring it back";

    context->selfUpdate.check ({}); // finds the newer release again
    // This is the second request for the latest release; the first was the start-up check in
    // open().
    ASSERT_TRUE (pumpUntil ([this] { return server.count ("GET", "/api/v2/license-manager/latest") == 2; }));
    pumpFor (200);
    EXPECT_TRUE (context->selfUpdate.getState().updateAvailable);
    // The state says an update is available, yet the banner stays hidden.
    EXPECT_FALSE (bannerShown());
}

TEST_F (MainComponentTest, AFailedSelfUpdateIsReportedAndTheBannerStays)
{
    open (true);
    signIn();
    waitForRefresh();
    // Delayed 400 ms so the overlay can be checked before the refusal arrives.
    server.script ("POST", "/api/v2/license-manager/download",
                   FakeResponse::error (403, "installer_disabled", "Withdrawn.").withDelay (400));

    click (ui().updateNow);
    EXPECT_TRUE (ui().overlay.isVisible());
    EXPECT_EQ (ViewAccess::title (ui().overlay).getText(), "Updating VESK License Manager");

    ASSERT_TRUE (pumpUntil ([this] { return ! boxes.boxes.empty(); }));
    // On failure the overlay closes and its timer stops.
    EXPECT_FALSE (ui().overlay.isVisible());
    EXPECT_FALSE (ui().overlay.isTimerRunning());
    EXPECT_EQ (boxes.boxes[0].kind, Dialogs::Request::Kind::warning);
    EXPECT_EQ (boxes.boxes[0].title, "Update");
    EXPECT_EQ (boxes.boxes[0].message, "This installer version has been withdrawn. Please refresh and try again.");
    // The banner is left up after a failed update.
    EXPECT_TRUE (bannerShown());
}

TEST_F (MainComponentTest, ASignInNeverShowsAnotherAccountsCachedList)
{
    server.setProducts (juce::Array<juce::var> ({ ApiClient::object (
        { { "license_id", "lic-1" }, { "product_id", "com.vesk.a" },
          { "product", ApiClient::object ({ { "name", "A" }, { "current_version", "1.0" } }) } }) }));
    open();
    signIn();
    waitForRefresh();
    ASSERT_EQ (context->catalog.getEntries().size(), 1);

    // The session ends without a sign-out, so the cache file stays; someone else signs in.
    context->auth.sessionLost();
    ASSERT_TRUE (pumpUntil ([this] { return ! ui().showingLoggedIn; }));
    // The second sign-in answers for a different user, u-2, with new tokens.
    server.script ("POST", "/api/v2/auth/login",
                   FakeResponse::json (200, juce::JSON::parse (R"({"access_token": "a2", "refresh_token": "r2",
                       "expires_in": 900, "user": {"id": "u-2", "email": "other@example.com", "display_name": "Other"}})")));
    // The delayed empty listing keeps the refresh running, so the check just after sign-in sees
    // the catalogue before the new list arrives.
    server.script ("GET", listingPath, FakeResponse::json (200, juce::JSON::parse (R"({"products": []})")).withDelay (500));
    signIn();
    EXPECT_TRUE (context->catalog.getEntries().isEmpty()) << "not even until the refresh answers";
    waitForRefresh();
    EXPECT_TRUE (context->catalog.getEntries().isEmpty());
}

// Signing out and in again while the last session's refresh still runs: its outcome goes to
// nobody, and the new session gets a refresh of its own once that one has ended.
TEST_F (MainComponentTest, ARefreshOutlivingItsSessionReportsToNobody)
{
    open();
    // The 1200 ms delay keeps the first session's refresh running across the sign-out and the new
    // sign-in.
    server.script ("GET", listingPath, FakeResponse::error (409, "conflict", "Old session's failure.").withDelay (1200));
    signIn();
    signOut();
    signIn();
    // The new session already shows Refreshing... while the old request is still open.
    EXPECT_EQ (ViewAccess::parts (ui().header).refresh.getButtonText(), "Refreshing...");

    // The second listing request is the new session's own refresh.
    ASSERT_TRUE (pumpUntil ([this] { return server.count ("GET", listingPath) == 2; }));
    waitForRefresh();
    // GoogleTest evaluates the streamed text only when the expectation fails, so front() is read
    // only when a box exists.
    EXPECT_TRUE (boxes.boxes.empty()) << boxes.boxes.front().message;
    EXPECT_TRUE (context->auth.loggedIn);
    EXPECT_EQ (ViewAccess::parts (ui().header).refresh.getButtonText(), "Refresh");
}

TEST_F (MainComponentTest, CancelDuringTheSelfUpdateStopsIt)
{
    open (true);
    signIn();
    waitForRefresh();
    // The 6000 ms delay is longer than the 4000 ms allowed below, so the box can come in time only
    // if Cancel ends the request in flight.
    server.script ("POST", "/api/v2/license-manager/download",
                   FakeResponse::error (500, "slow", "Slow.").withDelay (6000));

    click (ui().updateNow);
    auto& cancel = ViewAccess::cancel (ui().overlay);
    ASSERT_TRUE (cancel.isVisible());
    ASSERT_TRUE (cancel.isEnabled());
    // Cancel is clicked only once the download request has reached the server.
    ASSERT_TRUE (pumpUntil ([this] { return server.count ("POST", "/api/v2/license-manager/download") == 1; }));

    const auto clicked = juce::Time::getMillisecondCounter();
    click (cancel);
    ASSERT_TRUE (pumpUntil ([this] { return ! boxes.boxes.empty(); }, 4000)) << "the request in flight ends at once";
    EXPECT_LT (juce::Time::getMillisecondCounter() - clicked, 4000u);
    EXPECT_EQ (boxes.boxes[0].title, "Update");
    EXPECT_EQ (boxes.boxes[0].message, "Cancelled.");
    EXPECT_FALSE (ui().overlay.isVisible());
}

//==============================================================================
namespace
{
using Operation = InstallManager::Operation;
using Kind = Dialogs::Request::Kind;

const juce::String compId = "com.vesk.comp";
const juce::String grantPath = "/api/v2/downloads/request";

// Install, update and uninstall from the window: one product, "Comp", owned by the signed-in
// account; the system's tools are stand-ins working in a folder of the test's own, and the
// test says which audio applications are running.
class OperationFlowTest : public MainComponentTest
{
protected:
    void SetUp() override
    {
        MainComponentTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        // The signing identity and team id that offer() signs packages with.
        vendorKey = system.createIdentity ("Vesk Audio", "VESKTEAM01", true);
        // The listing calls the product "Comp (listing)" while its manifest calls it "Comp", so
        // box titles show which name the window uses.
        server.setProducts (juce::Array<juce::var> ({ ApiClient::object (
            { { "license_id", "lic-comp" }, { "product_id", compId },
              { "product", ApiClient::object ({ { "name", "Comp (listing)" }, { "current_version", "1.0.0" } }) } }) }));
        server.setManifest (compId, juce::JSON::parse (R"({"product_id": "com.vesk.comp", "name": "Comp",
            "short_name": "comp", "current_version": "1.0.0", "versions": [{"version": "1.0.0"}]})"));
        open();
        signIn();
        waitForRefresh();
        ASSERT_EQ (context->catalog.getEntries().size(), 1);
    }

    juce::var offer (const juce::String& version)
    {
        return system.offerPackage (server, compId, compId + ".vst3", "Comp.vst3", version, &vendorKey, vendorKey.teamId);
    }

    // A copy of the catalogue's first entry as it stands now.
    Catalog::Entry comp() { return context->catalog.getEntries()[0]; }
    // The action button of the first product row; its text reads Install or Uninstall as the entry
    // changes.
    juce::TextButton& rowAction() { return ViewAccess::parts (*ViewAccess::parts (ui().products).rows[0]).action; }
    juce::File bundle() const { return system.onVolume ("Library/Audio/Plug-Ins/VST3/Comp.vst3"); }
    int listings() { return server.count ("GET", listingPath); }

    // The box that ends the running operation, once its refresh has been asked for.
    Dialogs::Request outcome (int listingsBefore)
    {
        // Waits up to 30 s for a box while the installer is idle, then for a listing request
        // beyond listingsBefore, which shows that a refresh followed the operation.
        EXPECT_TRUE (pumpUntil ([this] { return ! boxes.boxes.empty() && ! context->installs.isBusy(); }, 30000));
        EXPECT_TRUE (pumpUntil ([&] { return listings() > listingsBefore; })) << "no refresh after the operation";
        waitForRefresh();
        // The last box is the outcome; a default Request if none came.
        return boxes.boxes.empty() ? Dialogs::Request {} : boxes.boxes.back();
    }

    void install()
    {
        // Installs 1.0.0 from the row's button and clears the boxes, leaving Comp installed for
        // the steps after.
        offer ("1.0.0");
        const auto before = listings();
        click (rowAction());
        EXPECT_EQ (outcome (before).message, "Installation complete. Comp is installed (version 1.0.0).");
        ASSERT_TRUE (comp().installed.installed);
        boxes.boxes.clear();
    }

    StandInSystem system;
    // Reports the running applications set with setRunning() and counts how often it was asked.
    ScopedPlatform platform;
    SigningIdentity vendorKey;
};
} // namespace

TEST_F (OperationFlowTest, EveryOutcomeIsShownInABoxTitledWithTheProduct)
{
    // The installed row must come last: once Comp is installed the row's button reads Uninstall,
    // and a click would ask a question instead of installing.
    const struct
    {
        const char* label;
        std::function<void()> arrange;
        Kind kind;
        juce::String message;
    } cases[] = {
        { "grant refused",
          [this] { server.script ("POST", grantPath, FakeResponse::error (410, "installer_disabled", "Gone.")); },
          Kind::warning, "This installer version has been withdrawn. Please refresh and try again." },
        { "digest mismatch",
          [this]
          {
              // Takes a real grant and swaps its digest for 64 hex characters, the length of a
              // SHA-256 digest, so only the value fails to match.
              auto grant = offer ("1.0.0");
              grant.getDynamicObject()->setProperty ("sha256", juce::String::repeatedString ("ab", 32));
              server.setGrant (compId, grant);
          },
          Kind::warning, "Installer verification failed." },
        { "administrator prompt cancelled",
          [this]
          {
              offer ("1.0.0");
              system.cancelAdminPrompt (true);
          },
          Kind::warning, "Installation failed. (installer code 1)" },
        { "installed", [this] { offer ("1.0.0"); }, Kind::info,
          "Installation complete. Comp is installed (version 1.0.0)." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Arranged first and boxes cleared after, so the row sees only its outcome box.
        c.arrange();
        boxes.boxes.clear();
        const auto before = listings();
        {
            // Held at its first step, so the overlay can be looked at while the work runs.
            WorkerGuard::Use holdWorker (InstallManagerTestAccess::guard (context->installs));
            click (rowAction());
            // While the worker is held, the overlay is up with a Cancel button and no box has come
            // yet.
            EXPECT_TRUE (ui().overlay.isVisible());
            EXPECT_EQ (ViewAccess::title (ui().overlay).getText(), "Installing Comp");
            EXPECT_TRUE (ViewAccess::cancel (ui().overlay).isVisible());
            EXPECT_TRUE (boxes.boxes.empty());
        }

        const auto box = outcome (before);
        ASSERT_EQ (boxes.boxes.size(), 1u);
        EXPECT_EQ (box.kind, c.kind);
        EXPECT_EQ (box.parent, main.get());
        EXPECT_EQ (box.title, "Comp") << "the manifest's name, not the listing's";
        EXPECT_EQ (box.message, c.message);
        EXPECT_FALSE (ui().overlay.isVisible());
        EXPECT_FALSE (ui().overlay.isTimerRunning());
        // The outcome is also logged under the app tag with the product's name.
        EXPECT_TRUE (Settings::logDirectory().getChildFile ("vsk.log").loadFileAsString().contains ("[app] Comp: " + c.message));
        system.cancelAdminPrompt (false);
    }

    // Only the last row installed, leaving the bundle in place.
    EXPECT_TRUE (bundle().isDirectory());
    EXPECT_EQ (rowAction().getButtonText(), "Uninstall") << "the row follows the refresh";
}

TEST_F (OperationFlowTest, AClickWhileAnOperationRunsOnlyAsksToWait)
{
    offer ("1.0.0");
    const auto before = listings();
    {
        WorkerGuard::Use holdWorker (InstallManagerTestAccess::guard (context->installs));
        click (rowAction());
        ASSERT_TRUE (context->installs.isBusy());

        // Requests of each kind while the first is held; each gets its own info box, and none
        // replaces the running overlay.
        for (const auto op : { Operation::Install, Operation::Update, Operation::Uninstall })
            main->startOperation (op, comp());
        ASSERT_EQ (boxes.boxes.size(), 3u);
        for (const auto& box : boxes.boxes)
        {
            EXPECT_EQ (box.kind, Kind::info);
            EXPECT_EQ (box.title, "Please wait");
            EXPECT_EQ (box.message, "Another operation is still running.");
        }
        EXPECT_EQ (ViewAccess::title (ui().overlay).getText(), "Installing Comp") << "the running one's overlay stays";
        EXPECT_EQ (platform.queries(), 1) << "only the first click asked about running applications";
        boxes.boxes.clear();
    }

    EXPECT_EQ (outcome (before).message, "Installation complete. Comp is installed (version 1.0.0).");
    // The held install still completes, with its single grant request.
    EXPECT_EQ (server.count ("POST", grantPath), 1);
}

TEST_F (OperationFlowTest, UninstallAsksFirstAndCancelStartsNothing)
{
    install();
    ASSERT_TRUE (bundle().isDirectory());
    // The removal works on the stand-ins' volume, which must lie inside this test's own folder.
    ASSERT_TRUE (bundle().isAChildOf (system.root()));
    ASSERT_TRUE (system.root().isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));

    const auto expectedMessage = [] (const juce::String& closing)
    {
        return "This removes the installed plug-in files of Comp from this computer.\n\n" + MainComponent::keptFilesSentence
               + closing;
    };

    // The question names the applications that the manifest asks to close, in its order;
    // a name that is empty or blank names nothing.
    const struct
    {
        juce::StringArray closeApps;
        juce::String closing;
    } questions[] = {
        { { "VESK Preset Browser", "Comp Editor" }, "\n\nPlease close VESK Preset Browser, Comp Editor before continuing." },
        { { "", "Live", " " }, "\n\nPlease close Live before continuing." },
        { { "", "  " }, {} },
    };
    // Each question here is refused, so nothing runs.
    for (const auto& q : questions)
    {
        // A copy of the entry with the manifest's close list replaced; the catalogue's own entry
        // keeps its list.
        auto withApps = comp();
        withApps.manifest.uninstallMacos.closeApps = q.closeApps;
        main->startOperation (Operation::Uninstall, withApps);
        ASSERT_EQ (boxes.boxes.size(), 1u);
        // Names are joined with ", " in list order, with empty and blank ones dropped; with none
        // left, the closing paragraph is dropped too.
        EXPECT_EQ (boxes.boxes[0].message, expectedMessage (q.closing)) << q.closeApps.joinIntoString ("|");
        boxes.boxes[0].answer (false);
        boxes.boxes.clear();
    }

    // The catalogue's own entry has no applications to close, hence the bare message.
    click (rowAction());
    ASSERT_EQ (boxes.boxes.size(), 1u);
    const auto question = boxes.boxes[0];
    EXPECT_EQ (question.kind, Kind::confirm);
    EXPECT_EQ (question.title, "Uninstall Comp?");
    EXPECT_EQ (question.message, expectedMessage ({})) << "no closing paragraph without applications to close";
    EXPECT_EQ (question.confirmText, "Uninstall");

    // Cancel: nothing at all happens.
    question.answer (false);
    pumpFor (300);
    EXPECT_EQ (boxes.boxes.size(), 1u);
    EXPECT_FALSE (ui().overlay.isVisible());
    EXPECT_FALSE (context->installs.isBusy());
    EXPECT_EQ (platform.queries(), 2) << "asked only by the install";
    EXPECT_TRUE (bundle().isDirectory());

    // Confirmed: removed behind an overlay that offers no Cancel, since a removal ignores it.
    boxes.boxes.clear();
    click (rowAction());
    ASSERT_EQ (boxes.boxes.size(), 1u);
    // Counted before confirming, since confirming starts the work that ends in a refresh.
    const auto before = listings();
    {
        WorkerGuard::Use holdWorker (InstallManagerTestAccess::guard (context->installs));
        boxes.boxes[0].answer (true);
        EXPECT_TRUE (ui().overlay.isVisible());
        EXPECT_EQ (ViewAccess::title (ui().overlay).getText(), "Uninstalling Comp");
        EXPECT_FALSE (ViewAccess::cancel (ui().overlay).isVisible());
    }
    const auto box = outcome (before);
    EXPECT_EQ (box.kind, Kind::info);
    EXPECT_EQ (box.title, "Comp");
    EXPECT_EQ (box.message, "Comp has been uninstalled.");
    // Uninstalling removes the bundle and its receipt, and the row returns to Install.
    EXPECT_FALSE (bundle().exists());
    EXPECT_TRUE (system.receiptIds().isEmpty());
    EXPECT_EQ (rowAction().getButtonText(), "Install");
}

// The window hands the worker the account's products as the catalogue knows them when the
// operation starts, not as the row's copy of Comp does: Comp Pro, bought since the page was
// built and whose id lies under Comp's, keeps its plug-in and receipt when Comp is uninstalled.
TEST_F (OperationFlowTest, UninstallLeavesTheProductWhoseIdLiesUnderItsOwn)
{
    install();
    // Comp Pro's id is Comp's id with ".pro" added.
    const auto proId = compId + ".pro";
    const auto proBundle = system.onVolume ("Library/Audio/Plug-Ins/VST3/Comp Pro.vst3");
    ASSERT_TRUE (proBundle.getChildFile ("Contents/Info.plist").create());
    system.addReceipt (proId + ".vst3", "2.0.0", "Library/Audio/Plug-Ins/VST3",
                       { "Comp Pro.vst3", "Comp Pro.vst3/Contents", "Comp Pro.vst3/Contents/Info.plist" });
    // The removal works on the stand-ins' volume, which must lie inside this test's own folder.
    ASSERT_TRUE (bundle().isAChildOf (system.root()) && proBundle.isAChildOf (system.root()));
    ASSERT_TRUE (system.root().isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));

    // Taken before the catalogue learns of Comp Pro.
    const auto rowCopy = comp();
    const auto listed = [] (const juce::String& licenseId, const juce::String& productId, const juce::String& name)
    {
        return ApiClient::object ({ { "license_id", licenseId }, { "product_id", productId },
                                    { "product", ApiClient::object ({ { "name", name }, { "current_version", "1.0.0" } }) } });
    };
    server.setProducts (juce::Array<juce::var> ({ listed ("lic-comp", compId, "Comp (listing)"),
                                                  listed ("lic-pro", proId, "Comp Pro") }));
    server.setManifest (proId, juce::JSON::parse (R"({"product_id": "com.vesk.comp.pro", "name": "Comp Pro",
        "short_name": "comppro", "current_version": "2.0.0"})"));
    // A refresh with no callback; afterwards the catalogue holds both products.
    context->catalog.refresh ({});
    waitForRefresh();
    ASSERT_EQ (context->catalog.getEntries().size(), 2);

    // Started with the stale copy, as a row built before the refresh would start it.
    main->startOperation (Operation::Uninstall, rowCopy);
    ASSERT_EQ (boxes.boxes.size(), 1u);
    const auto before = listings();
    boxes.boxes[0].answer (true);
    EXPECT_EQ (outcome (before).message, "Comp has been uninstalled.");
    EXPECT_FALSE (bundle().exists());
    EXPECT_TRUE (proBundle.getChildFile ("Contents/Info.plist").existsAsFile());
    // Only Comp Pro's receipt remains, and the catalogue still sees it installed.
    EXPECT_EQ (system.receiptIds(), juce::StringArray (proId + ".vst3"));
    EXPECT_TRUE (context->catalog.getEntries()[1].installed.installed);
}

TEST_F (OperationFlowTest, RunningAudioApplicationsAreAskedToCloseFirst)
{
    const struct
    {
        const char* label;
        Operation op;
        juce::StringArray running;     // when the button is pressed
        std::optional<bool> answer;    // to the question; none: left open
        juce::StringArray stillRunning; // when Continue is pressed
        bool launched;
    } cases[] = {
        { "install, Cancel", Operation::Install, { "reaper.exe" }, false, {}, false },
        { "install, closed, Continue", Operation::Install, { "reaper.exe", "Bitwig Studio.exe" }, true, {}, true },
        { "install, still open", Operation::Install, { "reaper.exe" }, true, { "reaper.exe" }, false },
        { "update, another one still open", Operation::Update, { "FL64.exe" }, true, { "Cubase13.exe" }, false },
        { "uninstall, still open", Operation::Uninstall, { "reaper.exe" }, true, { "reaper.exe" }, false },
        { "uninstall, closed", Operation::Uninstall, { "reaper.exe" }, true, {}, true },
        { "nothing running", Operation::Install, {}, {}, {}, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        boxes.boxes.clear();
        // What the platform reports when the operation starts.
        platform.setRunning (c.running);
        const auto grants = server.count ("POST", grantPath);
        // Held in an optional so the worker can be released part way through the row with reset().
        std::optional<WorkerGuard::Use> holdWorker;
        holdWorker.emplace (InstallManagerTestAccess::guard (context->installs));

        main->startOperation (c.op, comp());
        // An uninstall asks for confirmation before it checks applications; that box is confirmed
        // here.
        if (c.op == Operation::Uninstall)
        {
            ASSERT_EQ (boxes.boxes.size(), 1u);
            boxes.boxes[0].answer (true);
        }

        // Names as shown in the question: joined with ", " and every ".exe" removed.
        const auto names = juce::StringArray (c.running).joinIntoString (", ").replace (".exe", "");
        if (c.answer.has_value())
        {
            ASSERT_FALSE (boxes.boxes.empty());
            const auto question = boxes.boxes.back();
            EXPECT_EQ (question.kind, Kind::confirm);
            EXPECT_EQ (question.title, "Close " + names + " first");
            EXPECT_EQ (question.message, names + " is open and holds the Comp plug-in files, so they cannot be replaced.\n\n"
                                             "Save your work, close " + names + ", then click Continue.");
            EXPECT_EQ (question.confirmText, "Continue");
            EXPECT_FALSE (ui().overlay.isVisible()) << "nothing starts while the question is open";

            // Changes what is running before the answer, so the check on Continue sees the new
            // list.
            platform.setRunning (c.stillRunning);
            const auto count = boxes.boxes.size();
            question.answer (*c.answer);
            // Continue with applications still open adds a warning naming those still open, which
            // may differ from the first list, as in the update row. Cancel, or Continue with all
            // closed, adds no box.
            if (c.answer == true && ! c.stillRunning.isEmpty())
            {
                ASSERT_EQ (boxes.boxes.size(), count + 1);
                EXPECT_EQ (boxes.boxes.back().kind, Kind::warning);
                EXPECT_EQ (boxes.boxes.back().title, "Comp");
                EXPECT_EQ (boxes.boxes.back().message,
                           c.stillRunning.joinIntoString (", ").replace (".exe", "")
                               + " is still open. Close it and click Install again.");
            }
            else
            {
                EXPECT_EQ (boxes.boxes.size(), count);
            }
        }

        // Launched means the overlay is up and the installer busy while the worker is still held.
        EXPECT_EQ (ui().overlay.isVisible(), c.launched);
        EXPECT_EQ (context->installs.isBusy(), c.launched);
        holdWorker.reset();
        if (c.launched)
        {
            ASSERT_TRUE (pumpUntil ([this] { return ! context->installs.isBusy() && ! ui().overlay.isVisible(); }, 30000));
        }
        pumpFor (100);
        // Only installs and updates that started ask for a download grant; an uninstall never
        // does.
        EXPECT_EQ (server.count ("POST", grantPath) > grants, c.launched && c.op != Operation::Uninstall);
        // Waits for any refresh the operation started, so the next row starts idle.
        waitForRefresh();
    }
}
