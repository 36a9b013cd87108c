// What the window decides about the keyboard without a display: the order Tab walks, where the
// focus goes first, how far a list scrolls to show what Tab reached, and where a focus that
// waited for a control's work goes back to.

#include "FocusKeeper.h"
#include "MainComponent.h"
#include "TabOrder.h"
#include "support/CatalogTestAccess.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace vsk;
using namespace vsk::test;

TEST (TabOrder, AListScrollsOnlyAsFarAsItMustToShowTheTargetWhole)
{
    const struct
    {
        const char* what;
        juce::Range<int> view, target;
        int top;
    } cases[] = {
        { "shows already", { 0, 504 }, { 130, 164 }, 0 },
        { "touches the bottom edge", { 0, 504 }, { 470, 504 }, 0 },
        { "one pixel below", { 0, 504 }, { 471, 505 }, 1 },
        { "a row below", { 0, 504 }, { 708, 826 }, 322 },
        { "a row above", { 400, 904 }, { 118, 236 }, 118 },
        { "one pixel above", { 400, 904 }, { 399, 433 }, 399 },
        { "as tall as the view", { 100, 604 }, { 0, 504 }, 0 },
        { "taller: its top", { 0, 100 }, { 40, 158 }, 40 },
        { "taller and around the view: its top", { 200, 300 }, { 150, 400 }, 150 },
        { "no view at all", { 60, 60 }, { 500, 530 }, 500 },
        { "far down a huge list", { 0, 504 }, { 118 * 100000, 118 * 100001 }, 118 * 100001 - 504 },
        { "far up a huge list", { 118 * 100000, 118 * 100000 + 504 }, { 0, 118 }, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (TabOrder::viewTopShowing (c.view, c.target), c.top) << c.what;
}

// Buttons, toggles, links and text fields, where they lie, top to bottom and left to right;
// a viewport, a label, a plain hyperlink, anything hidden or disabled is passed by. After the
// last comes the first again, both ways round.
TEST (TabOrder, StopsAreTheControlsThatShowTheFocusInScreenOrderAndGoRound)
{
    juce::Component window;
    window.setSize (600, 400);
    window.setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);
    juce::TextButton right ("Right"), left ("Left"), below ("Below"), hidden ("Hidden"), disabled ("Disabled");
    juce::ToggleButton toggle ("Toggle");
    juce::TextEditor field;
    LinkButton link;
    juce::HyperlinkButton plainLink ("Plain link", juce::URL ("https://example.com"));
    juce::Label label ("label", "Label");
    juce::Viewport viewport;
    juce::Component list;
    juce::TextButton inList ("In the list");

    const struct
    {
        juce::Component& c;
        juce::Rectangle<int> bounds;
    } placed[] = {
        { right, { 300, 10, 100, 30 } }, { left, { 10, 10, 100, 30 } },   { label, { 10, 50, 100, 20 } },
        { field, { 10, 80, 200, 30 } },  { toggle, { 10, 120, 200, 24 } }, { viewport, { 10, 150, 300, 100 } },
        { hidden, { 10, 260, 100, 30 } }, { disabled, { 120, 260, 100, 30 } }, { plainLink, { 10, 300, 100, 20 } },
        { link, { 120, 300, 100, 20 } }, { below, { 10, 340, 100, 30 } },
    };
    for (const auto& p : placed)
    {
        window.addAndMakeVisible (p.c);
        p.c.setBounds (p.bounds);
    }
    hidden.setVisible (false);
    disabled.setEnabled (false);
    viewport.setViewedComponent (&list, false);
    list.setSize (280, 300);
    list.addAndMakeVisible (inList);
    inList.setBounds (10, 200, 100, 30);
    ASSERT_TRUE (viewport.getWantsKeyboardFocus()) << "JUCE's viewport takes the focus unless told";

    const std::vector<juce::Component*> expected { &left, &right, &field, &toggle, &inList, &link, &below };
    EXPECT_EQ (TabOrder::stopsOf (window), expected);

    TabOrder order;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (order.getNextComponent (expected[i]), expected[(i + 1) % expected.size()]) << i;
        EXPECT_EQ (order.getPreviousComponent (expected[(i + 1) % expected.size()]), expected[i]) << i;
    }
    // From what is no stop (a click gave the viewport the focus), on to the stop after it.
    EXPECT_EQ (order.getNextComponent (&viewport), &inList);
    EXPECT_EQ (order.getPreviousComponent (&viewport), &toggle);
    EXPECT_EQ (order.getDefaultComponent (&window), &left);
    // The window's own choice, when it names a control inside the part asked about.
    TabOrder chosen ([&below] { return &below; });
    EXPECT_EQ (chosen.getDefaultComponent (&window), &below);
    EXPECT_EQ (chosen.getDefaultComponent (&list), &inList);

    // Reached by Tab, the button in the list scrolls into view.
    viewport.setViewPosition (0, 0);
    EXPECT_EQ (order.getNextComponent (&toggle), &inList);
    EXPECT_EQ (viewport.getViewPositionY(), 130);
}

// A list of rows 118 high, each with its button at the top: reaching a button brings its whole
// row into view when the row fits, and only the button when the view is smaller than a row.
TEST (TabOrder, AControlInAListComesIntoViewWithItsRow)
{
    juce::Viewport viewport;
    juce::Component content;
    juce::OwnedArray<juce::Component> rows;
    juce::OwnedArray<juce::TextButton> buttons;
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    content.setSize (400, 118 * 8);
    for (int i = 0; i < 8; ++i)
    {
        auto* row = rows.add (new juce::Component());
        content.addAndMakeVisible (row);
        row->setBounds (0, 118 * i, 400, 118);
        auto* button = buttons.add (new juce::TextButton ("Install"));
        row->addAndMakeVisible (button);
        button->setBounds (270, 12, 130, 34);
    }

    const struct
    {
        const char* what;
        int viewHeight, startAt, row, top;
    } cases[] = {
        { "in view", 504, 0, 2, 0 },
        { "the half row at the bottom", 504, 0, 4, 86 },
        { "the last row", 504, 0, 7, 440 },
        { "back to the first", 504, 440, 0, 0 },
        { "a row half above", 504, 100, 0, 0 },
        { "a view smaller than a row: the button", 40, 0, 3, 360 },
        { "a view smaller than a row, from below", 40, 900, 2, 248 },
    };
    for (const auto& c : cases)
    {
        viewport.setSize (400, c.viewHeight);
        viewport.setViewPosition (0, c.startAt);
        TabOrder::bringIntoView (*buttons[c.row]);
        EXPECT_EQ (viewport.getViewPositionY(), c.top) << c.what;
        const auto shown = viewport.getViewArea().getVerticalRange();
        EXPECT_TRUE (shown.contains (content.getLocalArea (buttons[c.row], buttons[c.row]->getLocalBounds())
                                         .getVerticalRange()))
            << c.what;
    }
}

// Where the focus goes back to when the work of a control ends: the control; else the first
// control of its group; else its nearest neighbour in the order Tab walked when the work
// began, the following one first, round the ends, one of its own part of the window first; a
// control of a page rebuilt meanwhile by the id it carried.
TEST (FocusKeeper, TheFocusGoesBackToTheControlOrItsNearestNeighbour)
{
    struct Window
    {
        Window()
        {
            root.setSize (400, 400);
            root.setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);
            root.addChildComponent (keeper);
            for (auto* c : std::initializer_list<juce::Component*> { &first, &group, &last })
                root.addAndMakeVisible (c);
            first.setBounds (10, 10, 100, 30);
            group.setBounds (0, 100, 400, 90);
            last.setBounds (10, 300, 100, 30);
            for (auto* c : { &groupA, &groupB, &groupC })
                group.addAndMakeVisible (c);
            groupA.setBounds (10, 0, 100, 25);
            groupB.setBounds (10, 30, 100, 25);
            groupC.setBounds (10, 60, 100, 25);
            middle = std::make_unique<juce::TextButton> ("Middle");
            middle->setComponentID ("lic-1");
            root.addAndMakeVisible (*middle);
            middle->setBounds (10, 200, 100, 30);
        }

        juce::Component root;
        FocusKeeper keeper;
        juce::TextButton first { "First" }, groupA { "Group A" }, groupB { "Group B" }, groupC { "Group C" },
            last { "Last" };
        juce::Component group;
        std::unique_ptr<juce::TextButton> middle;
        std::unique_ptr<juce::TextButton> rebuilt;
    };

    const struct
    {
        const char* what;
        std::function<juce::Component&(Window&)> held;
        bool withGroup;
        std::function<void (Window&)> meanwhile;
        std::function<juce::Component*(Window&)> expected;
    } cases[] = {
        { "still there", [] (Window& w) -> juce::Component& { return *w.middle; }, false, [] (Window&) {},
          [] (Window& w) -> juce::Component* { return w.middle.get(); } },
        { "still disabled: the following one", [] (Window& w) -> juce::Component& { return *w.middle; }, false,
          [] (Window& w) { w.middle->setEnabled (false); }, [] (Window& w) -> juce::Component* { return &w.last; } },
        { "hidden: the following one", [] (Window& w) -> juce::Component& { return *w.middle; }, false,
          [] (Window& w) { w.middle->setVisible (false); }, [] (Window& w) -> juce::Component* { return &w.last; } },
        { "gone, the following one hidden: the one before", [] (Window& w) -> juce::Component& { return *w.middle; },
          false,
          [] (Window& w)
          {
              w.middle.reset();
              w.last.setVisible (false);
          },
          [] (Window& w) -> juce::Component* { return &w.groupC; } },
        { "the last one: round to the first", [] (Window& w) -> juce::Component& { return w.last; }, false,
          [] (Window& w) { w.last.setEnabled (false); }, [] (Window& w) -> juce::Component* { return &w.first; } },
        { "rebuilt under its id", [] (Window& w) -> juce::Component& { return *w.middle; }, false,
          [] (Window& w)
          {
              w.middle.reset();
              w.rebuilt = std::make_unique<juce::TextButton> ("Middle");
              w.rebuilt->setComponentID ("lic-1");
              w.root.addAndMakeVisible (*w.rebuilt);
              w.rebuilt->setBounds (10, 200, 100, 30);
          },
          [] (Window& w) -> juce::Component* { return w.rebuilt.get(); } },
        { "the last of its part: the one before in its part, not the following one beyond",
          [] (Window& w) -> juce::Component& { return w.groupC; }, false,
          [] (Window& w) { w.groupC.setVisible (false); },
          [] (Window& w) -> juce::Component* { return &w.groupB; } },
        { "its group's first control, before a nearer neighbour",
          [] (Window& w) -> juce::Component& { return w.groupC; }, true,
          [] (Window& w) { w.groupC.setVisible (false); },
          [] (Window& w) -> juce::Component* { return &w.groupA; } },
        { "its group gone too: the following one", [] (Window& w) -> juce::Component& { return w.groupC; }, true,
          [] (Window& w) { w.group.setVisible (false); },
          [] (Window& w) -> juce::Component* { return w.middle.get(); } },
        { "nothing left", [] (Window& w) -> juce::Component& { return *w.middle; }, false,
          [] (Window& w)
          {
              for (auto* c : std::initializer_list<juce::Component*> { &w.first, &w.group, w.middle.get(), &w.last })
                  c->setEnabled (false);
          },
          [] (Window&) -> juce::Component* { return nullptr; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Window window;
        auto& held = c.held (window);
        ViewAccess::openHold (window.keeper, held, c.withGroup ? &window.group : nullptr);
        EXPECT_TRUE (window.keeper.isWaiting());
        EXPECT_EQ (window.keeper.waitingControl(), &held);
        c.meanwhile (window);
        EXPECT_EQ (window.keeper.returnTarget(), c.expected (window));
        EXPECT_EQ (FocusKeeper::of (window.first), &window.keeper);
        EXPECT_EQ (FocusKeeper::of (window.groupA), &window.keeper);
    }
}

//==============================================================================
namespace
{
Catalog::Entry product (const juce::String& id, const juce::String& installed, const juce::String& latest,
                        bool withManifest = true)
{
    auto e = ownedProduct ("lic-" + id, id, installed, latest);
    e.manifest.valid = withManifest;
    return e;
}

// The signed-in window with a list of the test's own: "a" installed with an update, "b" to
// install, "c" without its product information (its Install is disabled); a newer manager
// brings the banner. Signing in erases the stored session in the keyring, so these run on the
// private test keyring only.
class MainWindowKeysTest : public KeyringTest
{
protected:
    void SetUp() override
    {
        KeyringTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server.setProducts (juce::Array<juce::var>());
        server.setRelease (ApiClient::object ({ { "version", "1.1.0" }, { "filename", "lm.pkg" } }));
        context = std::make_unique<AppContext>();
        main = std::make_unique<MainComponent> (*context);
        ASSERT_TRUE (pumpUntil ([this] { return context->selfUpdate.getState().checked; }));

        bool done = false;
        context->auth.login ("customer@example.com", "correct horse 1", false, [&done] (auto) { done = true; });
        ASSERT_TRUE (pumpUntil ([this, &done]
                                { return done && ui().showingLoggedIn && ! context->catalog.refreshing; }));
        pumpFor (50);
    }

    void TearDown() override
    {
        main.reset();
        context.reset();
        KeyringTest::TearDown();
    }

    void publish (const juce::Array<Catalog::Entry>& list)
    {
        CatalogTestAccess::publish (context->catalog, list);
        pumpFor (50); // the change message
    }

    ViewAccess::MainParts ui() { return ViewAccess::parts (*main); }

    // A stop as a person names it: a button by its text, prefixed with its product in a row; a
    // text field by its placeholder.
    juce::String nameOf (const juce::Component* c)
    {
        if (c == nullptr)
            return "nothing";
        if (c == &ui().overlay)
            return "the overlay";
        if (c == &ui().focusKeeper)
            return "the focus keeper";
        juce::String name;
        if (auto* row = c->findParentComponentOfClass<ProductRow>())
            name << row->getEntry().displayName() << ": ";
        if (auto* button = dynamic_cast<const juce::Button*> (c))
            return name + button->getButtonText();
        if (auto* field = dynamic_cast<const juce::TextEditor*> (c))
            return name + "[" + field->getTextToShowWhenEmpty() + "]";
        return name + "<a " + juce::String (typeid (*c).name()) + " that shows no mark>";
    }

    // Every stop, as the window's own traverser lists them for Tab.
    juce::StringArray tabOrder()
    {
        juce::StringArray names;
        for (auto* c : main->createKeyboardFocusTraverser()->getAllComponents (main.get()))
            names.add (nameOf (c));
        return names;
    }

    FakeVendorHome vendor;
    FakeVendorServer& server = vendor.server;
    BoxRecorder boxes;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<MainComponent> main;
};
} // namespace

// The header, the tabs, the page from top to bottom (each row's buttons in row order), the
// banner; nothing that shows no mark, nothing disabled or hidden.
TEST_F (MainWindowKeysTest, TabWalksEveryPageInScreenOrder)
{
    publish ({ product ("a", "1.0", "2.0"), product ("b", {}, "1.0"), product ("c", {}, "1.0", false) });
    const juce::StringArray top { "Refresh", "Log out", "Products", "Downloads & Updates", "Settings" };
    const juce::StringArray banner { "Update now", "Later" };

    const struct
    {
        const char* what;
        MainComponent::Page page;
        juce::StringArray onThePage;
    } pages[] = {
        { "products", MainComponent::Page::ProductsPage,
          { "Product a: Uninstall", "Product a: Update", "Product b: Install" } },
        { "downloads and updates", MainComponent::Page::UpdatesPage, { "Check for updates", "Update" } },
        { "settings", MainComponent::Page::SettingsPage,
          { "Export Support Log...", "Open log folder", "Check for updates" } },
    };
    for (const bool withBanner : { true, false })
    {
        if (! withBanner)
            ui().later.triggerClick();
        pumpFor (50);
        for (const auto& p : pages)
        {
            SCOPED_TRACE (juce::String (p.what) + (withBanner ? ", with the banner" : ", without the banner"));
            main->showPage (p.page);
            auto expected = top;
            expected.addArray (p.onThePage);
            if (withBanner)
                expected.addArray (banner);
            EXPECT_EQ (tabOrder().joinIntoString (" | "), expected.joinIntoString (" | "));

            // Round: after the last comes "Refresh", and before "Refresh" the last.
            const auto stops = TabOrder::stopsOf (*main);
            auto order = main->createKeyboardFocusTraverser();
            EXPECT_EQ (order->getNextComponent (stops.back()), stops.front());
            EXPECT_EQ (order->getPreviousComponent (stops.front()), stops.back());
        }
    }

    // A page rebuilt at every change names its buttons by their products: the new "Update" of
    // a product is the old one to the keyboard (FocusKeeper).
    main->showPage (MainComponent::Page::UpdatesPage);
    const auto updateButtons = TabOrder::stopsOf (ui().updates);
    ASSERT_EQ (updateButtons.size(), 2u);
    EXPECT_EQ (updateButtons[1]->getComponentID(), "lic-a");

    // Signed out: the sign-in page alone.
    ViewAccess::parts (ui().header).logout.triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return ! ui().showingLoggedIn; }));
    EXPECT_EQ (tabOrder().joinIntoString (" | "),
               "[you@example.com] | [Password] | Remember me | Log in | Forgot password?");
}

// Where the window puts the focus when nothing in particular takes it (it became active, the
// signed-in layout showed, a tab was pressed with a key): the page's first control, else its
// tab; into the overlay while it shows; to the focus keeper while a control waits for its
// work; signed out, the sign-in page decides.
TEST_F (MainWindowKeysTest, TheFirstControlOfEachPage)
{
    const juce::Array<Catalog::Entry> list { product ("a", "1.0", "2.0"), product ("b", {}, "1.0") };
    const juce::Array<Catalog::Entry> disabledOnly { product ("c", {}, "1.0", false) };
    const struct
    {
        const char* what;
        juce::Array<Catalog::Entry> entries;
        MainComponent::Page page;
        std::function<void()> meanwhile;
        juce::String expected;
    } cases[] = {
        { "products", list, MainComponent::Page::ProductsPage, {}, "Product a: Uninstall" },
        { "products, empty list", {}, MainComponent::Page::ProductsPage, {}, "Products" },
        { "products, nothing enabled", disabledOnly, MainComponent::Page::ProductsPage, {}, "Products" },
        { "downloads and updates", list, MainComponent::Page::UpdatesPage, {}, "Check for updates" },
        { "settings", list, MainComponent::Page::SettingsPage, {}, "Export Support Log..." },
        { "the overlay shows", list, MainComponent::Page::ProductsPage,
          [this] { ui().overlay.begin ("Installing a", {}); }, "the overlay" },
        { "a control waits for its work", list, MainComponent::Page::SettingsPage,
          [this] { ViewAccess::openHold (ui().focusKeeper, ViewAccess::parts (ui().settings).check, nullptr); },
          "the focus keeper" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        publish (c.entries);
        main->showPage (c.page);
        if (c.meanwhile)
            c.meanwhile();
        EXPECT_EQ (nameOf (ViewAccess::firstControl (*main)), c.expected);
        ui().overlay.stopTimer();
        ui().overlay.setVisible (false);
        ViewAccess::closeHold (ui().focusKeeper);
    }

    ViewAccess::parts (ui().header).logout.triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return ! ui().showingLoggedIn; }));
    EXPECT_EQ (ViewAccess::firstControl (*main), nullptr);
}
