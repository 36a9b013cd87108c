// A customer without a mouse: the window as the application opens it, against the demo vendor
// service (its eight products, its packages and the stand-ins' volume in a scratch folder),
// under a window manager, driven by key presses alone. Every check waits for the state it
// expects; none counts the events the X server or the window manager add.

#include "MainComponent.h"
#include "MainWindow.h"
#include "StandInState.h"
#include "TabOrder.h"
#include "support/CatalogTestAccess.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/VendorServiceProcess.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <functional>

using namespace vsk;
using namespace vsk::test;

namespace
{
juce::Component* focused()
{
    return juce::Component::getCurrentlyFocusedComponent();
}

juce::String describe (const juce::Component* c)
{
    if (c == nullptr)
        return "nothing";
    if (auto* button = dynamic_cast<const juce::Button*> (c))
        return "\"" + button->getButtonText() + "\"";
    return c->getName().isNotEmpty() ? c->getName() : juce::String (typeid (*c).name());
}

// The demo account's products, in the list's order.
enum Row
{
    aurora, // installed in an older version: "Uninstall" and "Update"
    basalt,
    cinder,
    drift,
    ember,
    fjord,
    glacier, // a 6 MB package: at 1 MB/s a download long enough to cancel
    harbor,
    rowCount
};

class KeyboardRoadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (windowManager.isRunning()) << "openbox did not start";
        ASSERT_TRUE (service.isReady()) << service.output();
        context = std::make_unique<AppContext>();
        main = new MainComponent (*context);
        window = MainWindow::open ("VESK License Manager", main,
                                   { MainComponent::defaultWidth, MainComponent::defaultHeight, 900, 600, 4000, 3000 });
        // The window manager activates the new window; the sign-in page's field takes the keys.
        ASSERT_TRUE (pumpUntil ([this] { return focused() == &login().email; }, 20000)) << describe (focused());
    }

    void TearDown() override
    {
        while (auto* box = topAlertWindow())
            box->exitModalState (0);
        pumpFor (50);
        window.reset();
        context.reset();
    }

    ViewAccess::MainParts ui() { return ViewAccess::parts (*main); }
    // Where the focus stands, for a failure's message: what holds it, whether the window is the
    // active one, whether the focus keeper still waits.
    std::string focusState()
    {
        juce::String out;
        out << "focus on " << describe (focused()) << ", window active " << (int) window->getPeer()->isFocused()
            << ", keeper waiting " << (int) ui().focusKeeper.isWaiting() << ", box open "
            << (int) (topAlertWindow() != nullptr);
        return out.toStdString();
    }

    ViewAccess::LoginParts login() { return ViewAccess::parts (ui().login); }
    juce::TextButton& refresh() { return ViewAccess::parts (ui().header).refresh; }
    ViewAccess::ProductsParts products() { return ViewAccess::parts (ui().products); }
    ViewAccess::RowParts row (int index) { return ViewAccess::parts (*products().rows[index]); }

    static juce::StringArray logLines()
    {
        return juce::StringArray::fromLines (Settings::logDirectory().getChildFile ("vsk.log").loadFileAsString());
    }

    // Lines of the application's log that contain the text.
    static int logged (const juce::String& text)
    {
        int count = 0;
        for (const auto& line : logLines())
            count += line.contains (text) ? 1 : 0;
        return count;
    }

    // Catalogue refreshes that ended well so far, and answers to the manager's update check.
    static int refreshes() { return logged ("[catalog] synchronised"); }
    static int updateChecks() { return logged ("[selfupdate] latest"); }

    // Types the demo account and presses Return, then waits for the products page with its list.
    void signInByKeys()
    {
        ASSERT_TRUE (typeText ("demo@vesk-audio.example"));
        pressKey (XK_Return);
        ASSERT_TRUE (pumpUntil ([this] { return focused() == &login().password; }, 10000));
        ASSERT_TRUE (typeText ("vesk-demo"));
        pressKey (XK_Return);
        ASSERT_TRUE (pumpUntil ([this]
        {
            return ui().showingLoggedIn && products().rows.size() == rowCount && ! context->catalog.refreshing
                && refresh().isEnabled();
        }, 30000)) << service.output();
    }

    // The control's area in the window, and the part of the window the product list shows.
    juce::Rectangle<int> areaOf (juce::Component& c) { return main->getLocalArea (&c, c.getLocalBounds()); }
    juce::Rectangle<int> listArea() { return areaOf (products().viewport); }

    int marks (juce::Component& c) { return focusMarkPixels (snapshot (*main), areaOf (c)); }

    // Presses Tab (or Shift+Tab) until `wanted` holds the focus, at most `limit` times. At every
    // stop on the way the focus is on a control that shows it: its mark is there, and a control
    // of the product list lies wholly in the list's view.
    void tabUntil (juce::Component& wanted, int limit, bool backwards = false)
    {
        tabUntil ([&wanted] { return focused() == &wanted; }, limit, backwards);
    }

    // The same, until `reached` says the focus is where it should be (for a page that may rebuild
    // its buttons meanwhile).
    void tabUntil (const std::function<bool()>& reached, int limit, bool backwards = false)
    {
        for (int i = 0; i < limit && ! reached(); ++i)
        {
            auto* before = focused();
            pressKey (XK_Tab, backwards);
            ASSERT_TRUE (pumpUntil ([before] { return focused() != before && focused() != nullptr; }, 5000))
                << "Tab " << i + 1 << " left the focus on " << describe (before);

            auto* now = focused();
            SCOPED_TRACE ("Tab " + juce::String (i + 1) + " to " + describe (now));
            ASSERT_TRUE (TabOrder::isStop (*now));
            if (products().content.isParentOf (now))
            {
                EXPECT_TRUE (listArea().contains (areaOf (*now)))
                    << areaOf (*now).toString() << " outside the list's view " << listArea().toString();
            }
            EXPECT_GT (marks (*now), 20);
        }
        ASSERT_TRUE (reached()) << describe (focused());
    }

    // Whether the focus is on the "Update" of this product on the downloads and updates page.
    bool onUpdateOf (const juce::String& licenseId)
    {
        auto* now = focused();
        return now != nullptr && ViewAccess::parts (ui().updates).content.isParentOf (now)
            && now->getComponentID() == licenseId;
    }

    juce::AlertWindow* waitForBox (const juce::String& title)
    {
        juce::AlertWindow* box = nullptr;
        pumpUntil ([&box, &title]
        {
            box = topAlertWindow();
            return box != nullptr && box->getName() == title && box->getPeer() != nullptr
                && box->getPeer()->isFocused();
        }, 60000);
        return box != nullptr && box->getName() == title ? box : nullptr;
    }

    // Answers the box on top with Return and waits until it has gone.
    void closeBoxWithReturn()
    {
        pressKey (XK_Return);
        ASSERT_TRUE (pumpUntil ([] { return topAlertWindow() == nullptr; }, 10000));
    }

    bool receipted (const juce::String& id)
    {
        return standin::StandInState (service.standInRoot()).receipt (id).has_value();
    }

    TempHome home;
    WindowManager windowManager;
    VendorServiceProcess service { { "--download-rate", "1m" } };
    ScopedEnv apiBase { "VESK_API_BASE", service.apiBase() };
    ScopedEnv standIns { standin::stateFolderVariable, service.standInRoot().getFullPathName() };
    std::unique_ptr<AppContext> context;
    MainComponent* main = nullptr; // owned by the window
    std::unique_ptr<MainWindow> window;
};
} // namespace

// Nothing had the focus once the products page showed: Tab, the arrows and Space did nothing
// until a click.
TEST_F (KeyboardRoadTest, AfterASignInByKeysTheFirstTabMovesAVisibleMark)
{
    signInByKeys();
    // The page had no list yet when it showed: its tab holds the focus, marked.
    ASSERT_TRUE (pumpUntil ([this] { return focused() == &ui().productsTab; }, 5000)) << describe (focused());
    EXPECT_GT (marks (ui().productsTab), 20);

    pressKey (XK_Tab);
    ASSERT_TRUE (pumpUntil ([this] { return focused() == &ui().updatesTab; }, 5000)) << describe (focused());
    EXPECT_GT (marks (ui().updatesTab), 20);
    EXPECT_EQ (marks (ui().productsTab), 0);
}

// Return on an Install reached by Tab installs; Return then closes the outcome box, and the
// focus is back on the row's button (now "Uninstall"), from where Tab goes on.
TEST_F (KeyboardRoadTest, AnInstallByKeysGivesTheFocusBackToItsRow)
{
    signInByKeys();
    auto& install = row (basalt).action;
    ASSERT_EQ (install.getButtonText(), "Install");
    tabUntil (install, 10);
    ASSERT_FALSE (receipted ("com.vesk.basalt.vst3"));

    pressKey (XK_Return);
    auto* box = waitForBox ("Basalt Compressor");
    ASSERT_NE (box, nullptr) << "no outcome box; " << service.output();
    EXPECT_TRUE (receipted ("com.vesk.basalt.vst3")) << "it installed";
    closeBoxWithReturn();

    ASSERT_TRUE (pumpUntil ([&install] { return focused() == &install; }, 10000)) << focusState();
    ASSERT_TRUE (pumpUntil ([&install] { return install.getButtonText() == "Uninstall"; }, 10000));
    EXPECT_GT (marks (install), 20);

    pressKey (XK_Tab);
    ASSERT_TRUE (pumpUntil ([this] { return focused() == &row (cinder).action; }, 5000)) << describe (focused());
    EXPECT_GT (marks (row (cinder).action), 20);
    EXPECT_EQ (marks (install), 0);
}

// "Refresh" reached by Tab and pressed with Return refreshes the list; the focus waits while it
// runs and is back on "Refresh" when it is done, so Tab goes on to "Log out".
TEST_F (KeyboardRoadTest, RefreshByKeysKeepsTheFocus)
{
    signInByKeys();
    // Round from the tabs, through the list and the banner, to the header.
    tabUntil (refresh(), 30);
    const auto before = refreshes();

    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([this, before] { return refreshes() > before; }, 30000)) << "no refresh";
    ASSERT_TRUE (pumpUntil ([this] { return refresh().isEnabled() && focused() == &refresh(); }, 10000))
        << describe (focused());
    EXPECT_GT (marks (refresh()), 20);

    auto& logout = ViewAccess::parts (ui().header).logout;
    pressKey (XK_Tab);
    ASSERT_TRUE (pumpUntil ([&logout] { return focused() == &logout; }, 5000)) << describe (focused());
    EXPECT_GT (marks (logout), 20);
}

// At the window's first size four and a half of the eight rows show. Tab scrolls the list to
// each row's button it reaches, whole, before its mark shows, and Shift+Tab scrolls back up.
TEST_F (KeyboardRoadTest, TabScrollsTheListToEveryRowItReaches)
{
    signInByKeys();
    ASSERT_FALSE (listArea().contains (areaOf (row (harbor).action))) << "the last row shows without a scroll";

    tabUntil (row (harbor).action, 20);
    EXPECT_GT (products().viewport.getViewPositionY(), 0);

    tabUntil (row (aurora).action, 20, true);
    EXPECT_EQ (products().viewport.getViewPositionY(), 0);
}

// Escape in the progress overlay presses "Cancel": the slow download stops, nothing is
// installed, and after the box the focus is back on the row's "Install".
TEST_F (KeyboardRoadTest, EscapeCancelsASlowDownload)
{
    signInByKeys();
    auto& install = row (glacier).action;
    tabUntil (install, 15);

    pressKey (XK_Return);
    auto& overlay = ui().overlay;
    ASSERT_TRUE (pumpUntil ([&overlay]
    {
        return overlay.isVisible() && ViewAccess::detail (overlay).getText().startsWith ("Downloading");
    }, 30000)) << ViewAccess::detail (overlay).getText();

    pressKey (XK_Escape);
    auto* box = waitForBox ("Glacier Limiter");
    ASSERT_NE (box, nullptr);
    EXPECT_TRUE (logged ("Glacier Limiter: Download cancelled.")) << "cancelled, not completed";
    EXPECT_FALSE (receipted ("com.vesk.glacier.vst3"));
    closeBoxWithReturn();

    ASSERT_TRUE (pumpUntil ([&install] { return focused() == &install; }, 10000)) << focusState();
    EXPECT_EQ (install.getButtonText(), "Install");
}

// Every page by its tab pressed with a key, its buttons by keys, then "Later" and "Log out": the
// focus goes into each page shown, and back to each button whose work disabled or hid it.
TEST_F (KeyboardRoadTest, EveryPageTheBannerAndLogOutByKeys)
{
    signInByKeys();

    // The downloads and updates page: its first control takes the focus.
    tabUntil (ui().updatesTab, 2);
    pressKey (XK_Return);
    auto updates = ViewAccess::parts (ui().updates);
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                return ui().currentPage == MainComponent::Page::UpdatesPage
                                    && focused() == &updates.check;
                            },
                            5000))
        << describe (focused());
    EXPECT_GT (marks (updates.check), 20);
    auto before = updateChecks();
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                return updateChecks() > before && updates.check.isEnabled()
                                    && focused() == &updates.check;
                            },
                            30000))
        << describe (focused());

    // Aurora Reverb's update, the page's only one. Its line goes with the update, and the focus
    // to the control before it on the page.
    ASSERT_EQ (updates.rowParts.size(), 4);
    const auto auroraId = updates.rowParts[3]->getComponentID();
    tabUntil ([&] { return onUpdateOf (auroraId); }, 1);
    pressKey (XK_Return);
    ASSERT_NE (waitForBox ("Aurora Reverb"), nullptr) << service.output();
    EXPECT_TRUE (logged ("Aurora Reverb: Update complete. Aurora Reverb is now version 2.3.1."));
    closeBoxWithReturn();
    ASSERT_TRUE (pumpUntil ([&] { return updates.rowParts.isEmpty() && focused() == &updates.check; }, 10000))
        << focusState();
    EXPECT_GT (marks (updates.check), 20);

    // The settings page, from its tab one step back.
    tabUntil (ui().settingsTab, 1, true);
    pressKey (XK_space);
    auto settings = ViewAccess::parts (ui().settings);
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                return ui().currentPage == MainComponent::Page::SettingsPage
                                    && focused() == &settings.exportButton;
                            },
                            5000))
        << describe (focused());
    tabUntil (settings.check, 2);
    before = updateChecks();
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                return updateChecks() > before && settings.check.isEnabled()
                                    && focused() == &settings.check;
                            },
                            30000))
        << describe (focused());
    EXPECT_EQ (settings.status.getText(), "Version 1.1.0 is available.");

    // "Later" hides the banner: the focus goes round to "Refresh", the stop after it.
    tabUntil (ui().later, 2);
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([&] { return ! ui().later.isVisible() && focused() == &refresh(); }, 5000))
        << describe (focused());
    EXPECT_GT (marks (refresh()), 20);

    // "Log out": the sign-in page, its e-mail field holding the keys again.
    tabUntil (ViewAccess::parts (ui().header).logout, 1);
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([&] { return ! ui().showingLoggedIn && focused() == &login().email; }, 10000))
        << describe (focused());
}

// A list that changes under the focus leaves it where it was, or as near as it can: the
// downloads and updates page builds its lines afresh at every change, and the focus stays on the
// product's new "Update"; a product gone from the list hands the focus of its button to the
// following row's.
TEST_F (KeyboardRoadTest, AListChangingUnderTheFocusLeavesItWhereItWas)
{
    signInByKeys();
    tabUntil (ui().updatesTab, 2);
    pressKey (XK_Return);
    auto updates = ViewAccess::parts (ui().updates);
    ASSERT_TRUE (pumpUntil ([&] { return focused() == &updates.check; }, 5000)) << describe (focused());
    ASSERT_EQ (updates.rowParts.size(), 4);
    const auto auroraId = updates.rowParts[3]->getComponentID();
    tabUntil ([&] { return onUpdateOf (auroraId); }, 1);

    const juce::Component::SafePointer<juce::Component> old (focused());
    ui().updates.rebuild();
    ASSERT_EQ (old, nullptr) << "the line was built afresh";
    ASSERT_TRUE (pumpUntil ([&] { return onUpdateOf (auroraId); }, 5000)) << describe (focused());
    EXPECT_GT (marks (*focused()), 20);

    // Back to the products, to Cinder Saturator's Install; then the list without Cinder.
    tabUntil (ui().productsTab, 4, true);
    pressKey (XK_Return);
    ASSERT_TRUE (pumpUntil ([this] { return focused() == &row (aurora).action; }, 5000)) << describe (focused());
    auto& cinderInstall = row (cinder).action;
    auto& driftInstall = row (drift).action;
    tabUntil (cinderInstall, 3);
    auto entries = context->catalog.getEntries();
    entries.remove (cinder);
    CatalogTestAccess::publish (context->catalog, entries);
    ASSERT_TRUE (pumpUntil ([&] { return products().rows.size() == rowCount - 1 && focused() == &driftInstall; },
                            5000))
        << describe (focused());
    EXPECT_GT (marks (driftInstall), 20);
}

// Space flips the focused toggle and presses the focused button, as Return does.
TEST_F (KeyboardRoadTest, SpaceTicksRememberMeAndPressesButtons)
{
    auto parts = login();
    const auto ticked = parts.remember.getToggleState();
    tabUntil (parts.remember, 3);

    pressKey (XK_space);
    ASSERT_TRUE (pumpUntil ([&parts, ticked] { return parts.remember.getToggleState() != ticked; }, 5000));
    pressKey (XK_space);
    ASSERT_TRUE (pumpUntil ([&parts, ticked] { return parts.remember.getToggleState() == ticked; }, 5000));

    // "Log in" with nothing typed asks for the fields.
    tabUntil (parts.login, 2);
    pressKey (XK_space);
    ASSERT_TRUE (pumpUntil (
        [&parts] { return parts.status.getText() == "Please enter your email address and password."; }, 5000));
}
