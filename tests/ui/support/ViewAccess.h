/*
 * Gives tests direct references to the private controls and state of the application's views,
 * relying on each view naming ViewAccess its friend. Each parts function returns a small struct of
 * references filled from the view's members, so reading or changing a part acts on the live view
 * and is only valid while that view exists. Reference members such as busy, currentPage and
 * showingLoggedIn let a test both observe and set view state. openHold and closeHold reach
 * FocusKeeper's private open and close directly, and textColour reads a label's text colour as
 * JUCE resolves it.
 */
#pragma once

#include "FocusKeeper.h"
#include "HeaderBar.h"
#include "LoginView.h"
#include "MainComponent.h"
#include "ProductRow.h"
#include "ProductsView.h"
#include "ProgressOverlay.h"
#include "SettingsView.h"
#include "UpdatesView.h"

namespace vsk::test
{

// What a person sees of a view, for tests: the views name this struct their friend.
struct ViewAccess
{
    static juce::Label& title (ProgressOverlay& o) { return o.titleLabel; }
    static juce::Label& detail (ProgressOverlay& o) { return o.detailLabel; }
    static juce::ProgressBar& bar (ProgressOverlay& o) { return o.bar; }
    // Returns a copy of the overlay's current value, unlike the other accessors, which hand back
    // references to the live controls.
    static double progress (const ProgressOverlay& o) { return o.progress; }
    static juce::TextButton& cancel (ProgressOverlay& o) { return o.cancelButton; }

    struct LoginParts
    {
        // The members are filled by aggregate initialization in declaration order, so parts must
        // list the view's members in exactly this order. Swapping two fields of the same type,
        // such as two labels, still compiles but hands back the wrong control.
        juce::Label &title, &subtitle, &emailLabel, &passwordLabel, &status;
        juce::TextEditor &email, &password;
        juce::ToggleButton& remember;
        juce::TextButton& login;
        LinkButton& forgot;
        juce::Label& footer;
        // A reference to the view's own flag, so a test can set it as well as read it.
        bool& busy;
    };
    static LoginParts parts (LoginView& v)
    {
        return { v.titleLabel, v.subtitleLabel,  v.emailLabel,     v.passwordLabel, v.statusLabel, v.emailEditor,
                 v.passwordEditor, v.rememberToggle, v.loginButton, v.forgotLink,    v.footerLabel, v.busy };
    }

    struct HeaderParts
    {
        juce::Image& logo;
        juce::Label &title, &userName, &userEmail;
        juce::TextButton &refresh, &logout;
    };
    static HeaderParts parts (HeaderBar& v)
    {
        return { v.logo, v.titleLabel, v.userNameLabel, v.userEmailLabel, v.refreshButton, v.logoutButton };
    }

    struct SettingsParts
    {
        juce::Label &title, &serverHeading, &apiBase, &version, &paths, &status;
        juce::TextButton &exportButton, &check, &openLogs;
        SettingsView::SaveDialogLauncher& launchSaveDialog;
    };
    static SettingsParts parts (SettingsView& v)
    {
        return { v.titleLabel,   v.serverHeading, v.apiBaseLabel,   v.versionLabel,    v.pathsLabel,
                 v.statusLabel,  v.exportButton,  v.checkButton,    v.openLogsButton, v.launchSaveDialog };
    }

    struct MainParts
    {
        LoginView& login;
        HeaderBar& header;
        juce::TextButton &productsTab, &updatesTab, &settingsTab;
        ProductsView& products;
        UpdatesView& updates;
        SettingsView& settings;
        juce::Label &buildInfo, &bannerLabel;
        juce::TextButton &updateNow, &later;
        ProgressOverlay& overlay;
        MainComponent::Page& currentPage;
        bool& showingLoggedIn;
        FocusKeeper& focusKeeper;
    };
    static MainParts parts (MainComponent& v)
    {
        return { v.loginView,      v.header,         v.productsTab,  v.updatesTab, v.settingsTab,
                 v.productsView,   v.updatesView,    v.settingsView, v.buildInfoLabel, v.updateBannerLabel,
                 v.updateNowButton, v.laterButton,   v.overlay,      v.currentPage, v.showingLoggedIn,
                 v.focusKeeper };
    }
    // Where the window's focus goes when nothing in particular takes it.
    static juce::Component* firstControl (MainComponent& v) { return v.firstControl(); }

    // A hold as FocusKeeper::hold opens it, without a window and without moving the focus.
    static FocusKeeper::Ticket openHold (FocusKeeper& keeper, juce::Component& control, juce::Component* group)
    {
        // Calls the keeper's own open, so the ticket is whatever open returns; closeHold ends it
        // through close.
        return keeper.open (control, group);
    }
    static void closeHold (FocusKeeper& keeper) { keeper.close(); }

    struct RowParts
    {
        juce::Image& image;
        juce::Label &name, &version, &status;
        juce::TextButton &action, &update;
    };
    static RowParts parts (ProductRow& r)
    {
        return { r.image, r.nameLabel, r.versionLabel, r.statusLabel, r.actionButton, r.updateButton };
    }
    static juce::Rectangle<int> imageBox (const ProductRow& r) { return r.imageBox(); }

    struct ProductsParts
    {
        juce::Label &title, &empty;
        juce::Viewport& viewport;
        juce::Component& content;
        juce::OwnedArray<ProductRow>& rows;
    };
    static ProductsParts parts (ProductsView& v) { return { v.titleLabel, v.emptyLabel, v.viewport, v.content, v.rows }; }

    struct UpdatesParts
    {
        juce::Label &title, &self, &empty;
        juce::TextButton& check;
        juce::Viewport& viewport;
        juce::Component& content;
        juce::OwnedArray<juce::Component>& rowParts;
    };
    static UpdatesParts parts (UpdatesView& v)
    {
        return { v.titleLabel, v.selfLabel, v.emptyLabel, v.checkButton, v.viewport, v.content, v.rowParts };
    }
};

inline juce::Colour textColour (const juce::Label& label)
{
    // findColour falls back to the parent components and then the look-and-feel when the label has
    // no colour of its own. So this gives the colour in effect, not only one set on the label
    // itself.
    return label.findColour (juce::Label::textColourId);
}

} // namespace vsk::test
