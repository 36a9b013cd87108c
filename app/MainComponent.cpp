#include "MainComponent.h"

#include "AppInfo.h"
#include "Dialogs.h"
#include "ErrorMapping.h"
#include "MessageThread.h"
#include "PaintTrace.h"
#include "TabOrder.h"

namespace vsk
{

const juce::String MainComponent::keptFilesSentence {
    "Your own presets and sessions are not touched and stay on this computer."
};

namespace
{
    void quitApplication()
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    }

    juce::String overlayTitle (InstallManager::Operation op)
    {
        switch (op)
        {
            case InstallManager::Operation::Install: return "Installing ";
            case InstallManager::Operation::Update: return "Updating ";
            case InstallManager::Operation::Uninstall: return "Uninstalling ";
        }
        return {};
    }
} // namespace

MainComponent::MainComponent (AppContext& context)
    : ctx (context)
{
    setLookAndFeel (&lookAndFeel);
    lookAndFeel.watchInputOf (*this); // clicks put the focus marks away, keys bring them back
    // Tab goes round this window's own controls (TabOrder), whatever window holds it.
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);
    // paint () covers every pixel, so nothing beneath (the window's own background) is drawn.
    setOpaque (true);
    setSize (defaultWidth, defaultHeight);

    for (auto* child : std::initializer_list<juce::Component*> { &loginView, &header })
        addChildComponent (child);
    for (auto* tab : { &productsTab, &updatesTab, &settingsTab })
    {
        addChildComponent (tab);
        tab->setClickingTogglesState (false); // only showPage decides which tab is on
        tab->setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    }
    for (auto* child : std::initializer_list<juce::Component*> { &productsView, &updatesView, &settingsView,
                                                                 &buildInfoLabel, &updateBannerLabel,
                                                                 &updateNowButton, &laterButton, &overlay,
                                                                 &focusKeeper })
        addChildComponent (child);

    productsTab.onClick = [this] { tabPressed (Page::ProductsPage); };
    updatesTab.onClick = [this] { tabPressed (Page::UpdatesPage); };
    settingsTab.onClick = [this] { tabPressed (Page::SettingsPage); };

    Theme::styleLabel (buildInfoLabel, 12.0f, false, Theme::textDim);
    buildInfoLabel.setText (juce::String (AppInfo::productName) + " " + AppInfo::version + "   -   "
                                + ctx.api.getBaseUrl(),
                            juce::dontSendNotification);
    buildInfoLabel.setJustificationType (juce::Justification::centredRight);

    Theme::styleLabel (updateBannerLabel, 13.0f, true, Theme::accentYellow);
    updateBannerLabel.setColour (juce::Label::backgroundColourId, Theme::menuHighlight.withAlpha ((juce::uint8) 0x99));
    updateNowButton.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);
    updateNowButton.onClick = [this] { runSelfUpdate(); };
    laterButton.onClick = [this]
    {
        const auto focus = FocusKeeper::hold (laterButton);
        updateBannerDismissed = true;
        resized();
        FocusKeeper::giveBack (focus);
    };

    header.onRefresh = [this] { refreshCatalog(); };
    header.onLogout = [this]
    {
        auto& catalog = ctx.catalog;
        ctx.auth.logout ([&catalog] (AuthManager::Result) { catalog.clear(); });
    };

    ctx.auth.addChangeListener (this);
    ctx.selfUpdate.addChangeListener (this);
    ctx.catalog.addChangeListener (this);

    showLoggedIn (ctx.auth.loggedIn);
    ctx.selfUpdate.check ({});
}

MainComponent::~MainComponent()
{
    ctx.auth.removeChangeListener (this);
    ctx.selfUpdate.removeChangeListener (this);
    ctx.catalog.removeChangeListener (this);
    closeOpenBoxes();
    lookAndFeel.stopWatching (*this);
    setLookAndFeel (nullptr);

    // A child that goes while it holds the focus asks its parent to pass it on, and the focus
    // order asks this component's members, some of which have gone by then: let go of the
    // focus and of the children while they all still exist.
    if (hasKeyboardFocus (true))
        giveAwayKeyboardFocus();
    removeAllChildren();
}

void MainComponent::closeOpenBoxes()
{
    // A box opened here wears this component's look-and-feel, which dies with it; the box has
    // nothing left to answer to either, so it goes first. Its callback still runs once, as a
    // dismissal, if the message loop runs again.
    auto* modal = juce::ModalComponentManager::getInstanceWithoutCreating();
    if (modal == nullptr)
        return;

    juce::Array<juce::Component*> boxes;
    for (int i = 0; i < modal->getNumModalComponents(); ++i)
        if (auto* box = dynamic_cast<juce::AlertWindow*> (modal->getModalComponent (i));
            box != nullptr && &box->getLookAndFeel() == &lookAndFeel)
            boxes.add (box);

    for (auto* box : boxes)
        delete box;
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (Theme::background);
    PaintTrace::once ("first-frame");
}

void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &ctx.auth)
        showLoggedIn (ctx.auth.loggedIn);
    else if (source == &ctx.selfUpdate)
        resized();
    else if (source == &ctx.catalog && refreshWhenFree && ! ctx.catalog.refreshing)
    {
        refreshWhenFree = false;
        refreshCatalog();
    }
}

void MainComponent::showLoggedIn (bool loggedIn)
{
    VSK_ASSERT_MESSAGE_THREAD;
    showingLoggedIn = loggedIn;
    ++layoutSwitches;
    refreshWhenFree = false;

    loginView.setVisible (! loggedIn);
    for (auto* child : std::initializer_list<juce::Component*> { &header, &productsTab, &updatesTab, &settingsTab,
                                                                 &buildInfoLabel })
        child->setVisible (loggedIn);

    if (! loggedIn)
    {
        for (auto* page : std::initializer_list<juce::Component*> { &productsView, &updatesView, &settingsView })
            page->setVisible (false);
        loginView.reset();
    }
    else
    {
        // The cache file and any refresh still running belong to whoever was signed in before.
        ctx.catalog.setAccount (ctx.auth.getUser());
        ctx.catalog.loadCache();
        showPage (Page::ProductsPage);
        // A refresh of the previous session may still run: it publishes nothing for this one,
        // but the catalogue refuses a second until it ends, so this session's own waits for it.
        if (ctx.catalog.refreshing)
        {
            header.setBusy (true);
            refreshWhenFree = true;
        }
        else
        {
            refreshCatalog();
        }
    }

    resized();
    if (loggedIn)
        focusFirstControl();
}

juce::Component& MainComponent::viewOf (Page page)
{
    switch (page)
    {
        case Page::UpdatesPage: return updatesView;
        case Page::SettingsPage: return settingsView;
        case Page::ProductsPage: break;
    }
    return productsView;
}

juce::TextButton& MainComponent::tabOf (Page page)
{
    switch (page)
    {
        case Page::UpdatesPage: return updatesTab;
        case Page::SettingsPage: return settingsTab;
        case Page::ProductsPage: break;
    }
    return productsTab;
}

void MainComponent::showPage (Page page)
{
    VSK_ASSERT_MESSAGE_THREAD;
    currentPage = page;

    for (const auto p : { Page::ProductsPage, Page::UpdatesPage, Page::SettingsPage })
    {
        const auto current = p == page;
        viewOf (p).setVisible (current);
        auto& tab = tabOf (p);
        tab.setToggleState (current, juce::dontSendNotification);
        // A tab that is on is drawn with its "on" colour, so both carry the same one.
        const auto colour = current ? Theme::buttonPrimary : Theme::buttonNeutral;
        tab.setColour (juce::TextButton::buttonColourId, colour);
        tab.setColour (juce::TextButton::buttonOnColourId, colour);
    }

    resized();
}

void MainComponent::tabPressed (Page page)
{
    showPage (page);
    // With a key the keyboard goes on into the page; a click leaves the focus on the tab, so Tab
    // moves on from what was clicked.
    if (lookAndFeel.isKeyboardInUse())
        focusFirstControl();
}

std::unique_ptr<juce::ComponentTraverser> MainComponent::createKeyboardFocusTraverser()
{
    return std::make_unique<TabOrder> ([this] { return firstControl(); });
}

juce::Component* MainComponent::firstControl()
{
    if (overlay.isVisible())
        return &overlay;
    if (focusKeeper.isWaiting())
        return &focusKeeper;
    if (! showingLoggedIn)
        return nullptr;

    const auto stops = TabOrder::stopsOf (viewOf (currentPage));
    return stops.empty() ? static_cast<juce::Component*> (&tabOf (currentPage)) : stops.front();
}

void MainComponent::focusFirstControl()
{
    // Only in the active window: on X, taking the focus for a window in the background would
    // bring it to the front.
    const auto* peer = getPeer();
    if (! isShowing() || peer == nullptr || ! peer->isFocused())
        return;

    if (auto* control = firstControl())
    {
        TabOrder::bringIntoView (*control);
        control->grabKeyboardFocus();
    }
}

FocusKeeper::Ticket MainComponent::holdFocusedControl()
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || ! isParentOf (focused) || ! TabOrder::isStop (*focused))
        return {};
    // A product's row is the button's group: after an install its button reads "Uninstall", after
    // an update its "Update" has gone, and the focus stays in the row all the same.
    return FocusKeeper::hold (*focused, focused->findParentComponentOfClass<ProductRow>());
}

void MainComponent::windowTookFocus()
{
    if (overlay.isVisible())
        overlay.grabKeyboardFocus();
    else if (! showingLoggedIn)
        loginView.focusFirstField();
    else if (! focusKeeper.retakeHandedFocus())
        focusFirstControl();
}

void MainComponent::refreshCatalog()
{
    VSK_ASSERT_MESSAGE_THREAD;
    // "Refresh" pressed with the keyboard gets it back when the list is in, or its box closed.
    const auto focus = FocusKeeper::hold (header.refreshControl());
    header.setBusy (true);

    juce::Component::SafePointer<MainComponent> self (this);
    ctx.catalog.refresh ([self, focus, started = layoutSwitches] (bool ok, const juce::String& message)
    {
        if (self == nullptr)
            return;

        // A refresh that outlived its session reports to nobody: its expired session must not
        // end a newer one. The newer session's own refresh, waiting for this end, owns the bar.
        if (self->layoutSwitches != started)
        {
            if (! self->refreshWhenFree)
                self->header.setBusy (false);
            return;
        }

        self->header.setBusy (false);
        const auto giveBack = [focus] { FocusKeeper::giveBack (focus); };
        if (ok)
        {
            giveBack();
            return;
        }

        if (message == ErrorMapping::sessionExpired)
        {
            self->ctx.auth.sessionLost();
            Dialogs::info (self, "Session expired", message);
        }
        else
        {
            Dialogs::warning (self, "Could not refresh", message, giveBack);
        }
    });
}

void MainComponent::runSelfUpdate()
{
    VSK_ASSERT_MESSAGE_THREAD;
    auto& selfUpdate = ctx.selfUpdate;
    const auto focus = FocusKeeper::hold (updateNowButton);
    overlay.begin ("Updating " + juce::String (AppInfo::productName), [&selfUpdate] { selfUpdate.cancel(); });

    juce::Component::SafePointer<MainComponent> self (this);
    ctx.selfUpdate.downloadAndInstall (
        [self] (const juce::String& text, double fraction)
        {
            if (self != nullptr)
                self->overlay.setProgress (text, fraction);
        },
        [self, focus] (bool ok, const juce::String& message)
        {
            if (self == nullptr)
                return;

            self->overlay.stopTimer();
            self->overlay.setVisible (false);
            if (ok)
                Dialogs::info (self, "Update", message, quitApplication);
            else
                Dialogs::warning (self, "Update", message, [focus] { FocusKeeper::giveBack (focus); });
        });
}

void MainComponent::startOperation (InstallManager::Operation op, const Catalog::Entry& entry)
{
    VSK_ASSERT_MESSAGE_THREAD;
    if (ctx.installs.isBusy())
    {
        Dialogs::info (this, "Please wait", "Another operation is still running.");
        return;
    }

    // The button pressed gets the keyboard back once every box of the operation is closed.
    operationFocus = holdFocusedControl();

    // Taken once: every box and title of this operation names the product the same way, even
    // if the catalogue changes meanwhile.
    const auto name = entry.displayName();

    if (op != InstallManager::Operation::Uninstall)
    {
        checkRunningApplications (op, entry, name);
        return;
    }

    // The names come from the manifest; an empty one would read as "Please close , Live".
    juce::StringArray named;
    for (const auto& app : entry.manifest.uninstallRules().closeApps)
        if (app.trim().isNotEmpty())
            named.add (app);
    const auto apps = named.joinIntoString (", ");
    auto message = "This removes the installed plug-in files of " + name + " from this computer.\n\n"
                   + keptFilesSentence;
    if (apps.isNotEmpty())
        message << "\n\nPlease close " << apps << " before continuing.";

    juce::Component::SafePointer<MainComponent> self (this);
    Dialogs::confirm (this, "Uninstall " + name + "?", message, "Uninstall",
                      [self, op, entry = Catalog::Entry (entry), name] (bool confirmed)
                      {
                          if (self == nullptr)
                              return;
                          if (confirmed)
                              self->checkRunningApplications (op, entry, name);
                          else
                              FocusKeeper::giveBack (self->operationFocus);
                      });
}

void MainComponent::checkRunningApplications (InstallManager::Operation op, const Catalog::Entry& entry,
                                              const juce::String& name)
{
    const auto running = InstallManager::runningDaws();
    if (running.isEmpty())
    {
        launchOperation (op, entry, name);
        return;
    }

    const auto names = running.joinIntoString (", ");
    juce::Component::SafePointer<MainComponent> self (this);
    Dialogs::confirm (this, "Close " + names + " first",
                      names + " is open and holds the " + name + " plug-in files, so they cannot be replaced.\n\n"
                          + "Save your work, close " + names + ", then click Continue.",
                      "Continue",
                      [self, op, entry = Catalog::Entry (entry), name] (bool confirmed)
                      {
                          if (self == nullptr)
                              return;
                          const auto giveBack = [self]
                          {
                              if (self != nullptr)
                                  FocusKeeper::giveBack (self->operationFocus);
                          };
                          if (! confirmed)
                          {
                              giveBack();
                              return;
                          }
                          const auto stillRunning = InstallManager::runningDaws();
                          if (stillRunning.isEmpty())
                              self->launchOperation (op, entry, name);
                          else
                              Dialogs::warning (self, name,
                                                stillRunning.joinIntoString (", ")
                                                    + " is still open. Close it and click Install again.",
                                                giveBack);
                      });
}

void MainComponent::launchOperation (InstallManager::Operation op, const Catalog::Entry& entry,
                                     const juce::String& name)
{
    VSK_ASSERT_MESSAGE_THREAD;
    // A removal does not look at the cancel flag once it runs, so it offers no Cancel at all.
    std::function<void()> cancel;
    if (op != InstallManager::Operation::Uninstall)
        cancel = [&installs = ctx.installs] { installs.cancel(); };
    overlay.begin (overlayTitle (op) + name, std::move (cancel));

    // The account's products as the catalogue knows them now, after the questions: a page's
    // copy of the entry may be older than a refresh that brought another product.
    juce::Component::SafePointer<MainComponent> self (this);
    ctx.installs.start (
        op, entry, ctx.catalog.productIds(),
        [self] (InstallManager::Progress progress)
        {
            if (self != nullptr)
                self->overlay.setProgress (progress.text, progress.fraction);
        },
        [self, name] (InstallManager::Outcome outcome)
        {
            if (self == nullptr)
                return;

            // The pages read the worker's state only when they are rebuilt: the work is over, so
            // every row takes its buttons back now, and the focus can return to the one pressed.
            self->productsView.rebuild();
            self->updatesView.rebuild();
            self->overlay.stopTimer();
            self->overlay.setVisible (false);
            // What the person was told goes into the support log too: some outcomes (a
            // cancelled download, say) leave no other trace there.
            self->ctx.log.write (outcome.ok ? Log::Level::Info : Log::Level::Warn, "app",
                                 name + ": " + outcome.message);
            const auto giveBack = [self]
            {
                if (self != nullptr)
                    FocusKeeper::giveBack (self->operationFocus);
            };
            if (outcome.ok)
                Dialogs::info (self, name, outcome.message, giveBack);
            else
                Dialogs::warning (self, name, outcome.message, giveBack);
            self->ctx.catalog.refresh ({});
        });
}

void MainComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();

    overlay.setBounds (getLocalBounds());

    if (! showingLoggedIn)
    {
        loginView.setBounds (getLocalBounds());
        for (auto* part : std::initializer_list<juce::Component*> { &updateBannerLabel, &updateNowButton, &laterButton })
            part->setVisible (false);
        return;
    }

    const auto headerH = juce::jmin (height, headerHeight);
    header.setBounds (0, 0, width, headerH);

    const auto rowH = juce::jmin (height - headerH, tabRowHeight);
    auto row = juce::Rectangle<int> (0, headerH, width, rowH).reduced (sideMargin, tabRowPadding);
    productsTab.setBounds (row.removeFromLeft (productsTabWidth));
    row.removeFromLeft (tabGap);
    updatesTab.setBounds (row.removeFromLeft (updatesTabWidth));
    row.removeFromLeft (tabGap);
    settingsTab.setBounds (row.removeFromLeft (settingsTabWidth));

    auto content = juce::Rectangle<int> (sideMargin, headerH + rowH, juce::jmax (width - 2 * sideMargin, 0),
                                         height - headerH - rowH);
    buildInfoLabel.setBounds (content.removeFromBottom (footerHeight));

    // One copy of the state: a check finishing meanwhile must not split visibility and text.
    const auto update = ctx.selfUpdate.getState();
    const auto banner = update.updateAvailable && ! updateBannerDismissed;
    for (auto* part : std::initializer_list<juce::Component*> { &updateBannerLabel, &updateNowButton, &laterButton })
        part->setVisible (banner);
    if (banner)
        layOutBanner (content.removeFromBottom (bannerHeight), update.release.version);

    const auto pageArea = content.reduced (0, pagePadding);
    for (auto* page : std::initializer_list<juce::Component*> { &productsView, &updatesView, &settingsView })
        page->setBounds (pageArea);
}

void MainComponent::layOutBanner (juce::Rectangle<int> band, const juce::String& version)
{
    updateBannerLabel.setText ("  A new version of " + juce::String (AppInfo::productName) + " is available: "
                                   + version,
                               juce::dontSendNotification);

    auto inner = band.reduced (0, 2);
    laterButton.setBounds (inner.removeFromRight (laterButtonWidth).reduced (0, 4));
    inner.removeFromRight (bannerGap);
    updateNowButton.setBounds (inner.removeFromRight (updateNowButtonWidth).reduced (0, 4));
    inner.removeFromRight (bannerGap);
    updateBannerLabel.setBounds (inner);
}

} // namespace vsk
