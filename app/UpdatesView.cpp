#include "UpdatesView.h"

#include "AppInfo.h"
#include "FocusKeeper.h"
#include "MainComponent.h"
#include "Theme.h"

namespace vsk
{

namespace
{
constexpr int topRowHeight = 28;
constexpr int titleWidth = 260;
constexpr int checkButtonWidth = 160;
constexpr int selfLineHeight = 24;
constexpr int rowSideInset = 14;
constexpr int rowTopInset = 10;
constexpr int buttonColumnWidth = 110;
constexpr int updateButtonWidth = 100;
constexpr int updateButtonHeight = 30;
constexpr int nameHeight = 22;
constexpr int lineHeight = 20;
} // namespace

UpdatesView::UpdatesView (AppContext& context, MainComponent& mainComponent)
    : ctx (context), owner (mainComponent)
{
    Theme::styleLabel (titleLabel, 16.0f, true, Theme::textWhite);
    titleLabel.setText ("Downloads & Updates", juce::dontSendNotification);
    Theme::styleLabel (selfLabel, 13.0f, false, Theme::textDim);
    Theme::styleLabel (emptyLabel, 14.0f, false, Theme::textDim);
    emptyLabel.setJustificationType (juce::Justification::centred);
    emptyLabel.setText ("All installed products are up to date.", juce::dontSendNotification);
    checkButton.setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    checkButton.onClick = [this] { checkForUpdates(); };

    addAndMakeVisible (titleLabel);
    addAndMakeVisible (selfLabel);
    addAndMakeVisible (checkButton);
    addChildComponent (emptyLabel);

    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    // It would take the keyboard focus and show no mark; Tab scrolls the list instead (TabOrder).
    viewport.setWantsKeyboardFocus (false);
    addAndMakeVisible (viewport);

    ctx.catalog.addChangeListener (this);
    ctx.selfUpdate.addChangeListener (this);
    rebuild();
}

UpdatesView::~UpdatesView()
{
    ctx.catalog.removeChangeListener (this);
    ctx.selfUpdate.removeChangeListener (this);
}

void UpdatesView::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuild();
}

juce::String UpdatesView::selfStateText (const SelfUpdate::State& state)
{
    if (state.updateAvailable)
        return "  -  version " + state.release.version + " is available (see the bar below)";
    // A check that failed has also completed; calling that "up to date" would pass a failure
    // off as good news.
    if (state.checked && state.error.isNotEmpty())
        return "  -  could not check for updates";
    if (state.checked)
        return "  -  up to date";
    return "  -  checking...";
}

juce::String UpdatesView::notesLine (const Manifest& manifest)
{
    const auto* latest = manifest.latestVersion();
    if (latest == nullptr)
        return {};
    // juce::String counts characters, not bytes, so a cut never splits one.
    return latest->releaseNotes.replace ("\n", " ").substring (0, maxNotesLength);
}

void UpdatesView::addPart (juce::Component* part)
{
    part->setVisible (true);
    content.addChildComponent (part);
    rowParts.add (part);
}

void UpdatesView::rebuild()
{
    selfLabel.setText (juce::String (AppInfo::productName) + " " + AppInfo::version
                           + selfStateText (ctx.selfUpdate.getState()),
                       juce::dontSendNotification);

    // A button of the old lines that holds the keyboard focus keeps its place while they are
    // replaced: the focus goes on to the new button of the same product (its component id), or
    // to its nearest neighbour when the product has no update left, not to the window's first
    // control as JUCE would send it.
    FocusKeeper::Ticket focus;
    for (auto* part : rowParts)
        if (part->hasKeyboardFocus (true))
            focus = FocusKeeper::hold (*part);
    while (! rowParts.isEmpty())
        rowParts.removeLast();

    const auto busy = ctx.installs.isBusy();
    // Held in a local for the whole walk: a range-for over *entryList() lets the returned
    // pointer go before the first entry is read, and the catalogue's job thread may publish
    // the next list meanwhile, which frees this one once nobody else holds it.
    const auto entries = ctx.catalog.entryList();
    for (const auto& entry : *entries)
    {
        if (! entry.updateAvailable())
            continue;

        auto* name = new juce::Label();
        Theme::styleLabel (*name, 15.0f, true, Theme::accentYellow);
        name->setText (entry.displayName(), juce::dontSendNotification);

        auto* version = new juce::Label();
        Theme::styleLabel (*version, 13.0f, false, Theme::textWhite);
        version->setText ("Installed " + entry.installed.version + "  ->  " + entry.latestVersion(),
                          juce::dontSendNotification);

        auto* notes = new juce::Label();
        Theme::styleLabel (*notes, 12.0f, false, Theme::textDim);
        notes->setText (notesLine (entry.manifest), juce::dontSendNotification);

        auto* update = new juce::TextButton ("Update");
        // Named by its product: the button rebuilt for the same product is the same one to the
        // keyboard (FocusKeeper).
        update->setComponentID (entry.license.licenseId);
        update->setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);
        update->setEnabled (! busy);
        update->onClick = [mainComponent = &owner, chosen = entry]
        {
            // A copy for the call: the operation may rebuild this page, and this button with it.
            const auto target = chosen;
            auto* receiver = mainComponent;
            receiver->startOperation (InstallManager::Operation::Update, target);
        };

        for (auto* part : std::initializer_list<juce::Component*> { name, version, notes, update })
            addPart (part);
    }

    emptyLabel.setVisible (rowParts.isEmpty());
    resized();
    FocusKeeper::giveBack (focus);
}

void UpdatesView::checkForUpdates()
{
    const auto focus = FocusKeeper::hold (checkButton);
    checkButton.setEnabled (false);
    juce::Component::SafePointer<UpdatesView> page (this);
    ctx.selfUpdate.check ([page, focus] (SelfUpdate::State)
    {
        if (page == nullptr)
            return;
        page->checkButton.setEnabled (true);
        FocusKeeper::giveBack (focus);
    });
    ctx.catalog.refresh ({});
}

void UpdatesView::paint (juce::Graphics&)
{
}

void UpdatesView::resized()
{
    auto area = getLocalBounds();
    auto top = area.removeFromTop (topRowHeight);
    titleLabel.setBounds (top.removeFromLeft (titleWidth));
    checkButton.setBounds (top.removeFromRight (checkButtonWidth));
    selfLabel.setBounds (area.removeFromTop (selfLineHeight));
    viewport.setBounds (area);
    emptyLabel.setBounds (area);

    const auto products = rowParts.size() / partsPerRow;
    // The height first: it decides whether the scroll bar shows, and so the width left.
    content.setSize (content.getWidth(), rowHeight * products);
    const auto width = viewport.getMaximumVisibleWidth();
    content.setSize (width, rowHeight * products);

    for (int i = 0; i < products; ++i)
    {
        auto inner = juce::Rectangle<int> (0, rowHeight * i, width, rowHeight).reduced (rowSideInset, rowTopInset);
        const auto column = inner.removeFromRight (buttonColumnWidth);
        rowParts.getUnchecked (partsPerRow * i + 3)
            ->setBounds (column.getX() + (column.getWidth() - updateButtonWidth) / 2,
                         column.getY() + (column.getHeight() - updateButtonHeight) / 2, updateButtonWidth,
                         updateButtonHeight);
        rowParts.getUnchecked (partsPerRow * i)->setBounds (inner.removeFromTop (nameHeight));
        rowParts.getUnchecked (partsPerRow * i + 1)->setBounds (inner.removeFromTop (lineHeight));
        rowParts.getUnchecked (partsPerRow * i + 2)->setBounds (inner.removeFromTop (lineHeight));
    }
}

} // namespace vsk
