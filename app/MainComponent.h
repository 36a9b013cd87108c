#pragma once

#include "AppContext.h"
#include "FocusKeeper.h"
#include "HeaderBar.h"
#include "LoginView.h"
#include "ProductsView.h"
#include "ProgressOverlay.h"
#include "SettingsView.h"
#include "Theme.h"
#include "UpdatesView.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// The content of the main window and the root of every view. Signed out it is the sign-in page
// alone; signed in it is the header, three page tabs, the current page, a footer naming the
// API in use and, while a newer manager is known and not put off with "Later", the update
// banner. It follows the sign-in session and the self-update check through their change
// messages, starts the catalogue refreshes whose failures the user sees, and runs the
// manager's own update.
//
// The theme is set once here rather than per view, so nothing in the window (a message box
// included) can come out in JUCE's default colours; a box still open when this component goes
// is closed with it, since it would otherwise outlive the look-and-feel it draws with.
//
// It is the window's keyboard road too. Tab walks it in screen order (TabOrder): the header's
// "Refresh" and "Log out", the tabs, the current page from top to bottom, then the banner's
// "Update now" and "Later", and round again. When the signed-in layout shows, and when a tab is
// pressed with a key, the page's first control takes the focus, or the page's tab when the page
// has none. A button whose work disables or hides it (a refresh, an install behind the overlay
// and its outcome box, the manager's own update, "Later") keeps the focus in the window and
// gets it back when the work is over (FocusKeeper).
class MainComponent : public juce::Component,
                      private juce::ChangeListener
{
public:
    enum class Page
    {
        ProductsPage,
        UpdatesPage,
        SettingsPage
    };

    explicit MainComponent (AppContext& context);
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override;

    // Switches between the sign-in page and the signed-in layout. Each sign-in starts from the
    // products page with the cached list at once, while a refresh brings it up to date.
    void showLoggedIn (bool loggedIn);

    void showPage (Page page);

    // The window has taken the keyboard focus itself, with no control inside holding it, as a
    // new window does when it first becomes active: the sign-in page's field takes it over, so
    // the address can be typed at once, or, signed in, the first control of the page.
    void windowTookFocus();

    // A catalogue refresh whose failure is shown in a box; an expired session signs out.
    void refreshCatalog();

    // Downloads and installs the newest manager behind the progress overlay; closing the box
    // that reports success quits.
    void runSelfUpdate();

    // Installs, updates or uninstalls one product, as asked by a page: refuses while another
    // runs, asks before a removal and while audio applications are open, then runs it behind
    // the overlay and reports the outcome in a box titled with the product's name.
    void startOperation (InstallManager::Operation op, const Catalog::Entry& entry);

    // The uninstall question's promise about the user's own files.
    static const juce::String keptFilesSentence;

    static constexpr int defaultWidth = 1100;
    static constexpr int defaultHeight = 720;
    static constexpr int headerHeight = 76;
    static constexpr int tabRowHeight = 44;
    static constexpr int sideMargin = 16;
    static constexpr int tabRowPadding = 6;
    static constexpr int productsTabWidth = 130;
    static constexpr int updatesTabWidth = 190;
    static constexpr int settingsTabWidth = 130;
    static constexpr int tabGap = 6;
    static constexpr int footerHeight = 24;
    static constexpr int bannerHeight = 36;
    static constexpr int laterButtonWidth = 70;
    static constexpr int updateNowButtonWidth = 110;
    static constexpr int bannerGap = 6;
    static constexpr int pagePadding = 4;
    static constexpr int tooltipDelayMs = 600;

private:
    friend struct test::ViewAccess;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    juce::Component& viewOf (Page page);
    juce::TextButton& tabOf (Page page);
    void tabPressed (Page page);
    // Where the window's keyboard focus goes when nothing in particular takes it: into the
    // overlay while it shows, to the focus keeper while a control waits for its work, signed
    // in to the first control of the page (or its tab); null signed out (the first field).
    juce::Component* firstControl();
    void focusFirstControl();
    FocusKeeper::Ticket holdFocusedControl();
    void layOutBanner (juce::Rectangle<int> band, const juce::String& version);
    void closeOpenBoxes();
    void checkRunningApplications (InstallManager::Operation op, const Catalog::Entry& entry, const juce::String& name);
    void launchOperation (InstallManager::Operation op, const Catalog::Entry& entry, const juce::String& name);

    AppContext& ctx;
    Theme::LookAndFeel lookAndFeel;
    juce::TooltipWindow tooltipWindow { this, tooltipDelayMs };
    LoginView loginView { ctx };
    HeaderBar header { ctx };
    juce::TextButton productsTab { "Products" };
    juce::TextButton updatesTab { "Downloads & Updates" };
    juce::TextButton settingsTab { "Settings" };
    ProductsView productsView { ctx, *this };
    UpdatesView updatesView { ctx, *this };
    SettingsView settingsView { ctx };
    juce::Label buildInfoLabel;
    juce::Label updateBannerLabel;
    juce::TextButton updateNowButton { "Update now" };
    juce::TextButton laterButton { "Later" };
    ProgressOverlay overlay;
    FocusKeeper focusKeeper;
    FocusKeeper::Ticket operationFocus; // the control that started the install, update or uninstall
    Page currentPage = Page::ProductsPage;
    bool showingLoggedIn = false;
    bool updateBannerDismissed = false; // "Later" holds for the rest of the run
    int layoutSwitches = 0;             // tells a refresh's outcome from an earlier session apart
    bool refreshWhenFree = false;       // the sign-in's refresh waits for one still running

    JUCE_DECLARE_NON_COPYABLE (MainComponent)
};

} // namespace vsk
