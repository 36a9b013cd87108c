/*
 * Builds the Settings page: the licensing server address, the product's version and platform, the
 * log folder, and three buttons that export a support log, open the log folder and check for a
 * newer version of the manager. An export runs from startExport through launchSaveDialog to
 * exportChosen, past an optional replace prompt, to writeExport, and its outcome lands in the
 * status label. Every asynchronous answer holds a SafePointer, so a page deleted while a dialog or
 * check is open is left alone. The exportRequests counter drops the answer of any dialog a later
 * export has superseded.
 */
#include "SettingsView.h"

#include "AppInfo.h"
#include "DesktopOpener.h"
#include "Dialogs.h"
#include "FocusKeeper.h"
#include "Theme.h"

namespace vsk
{

SettingsView::SettingsView (AppContext& context)
    : ctx (context)
{
    // The export reaches its dialog only through this member; here it defaults to the system file
    // chooser.
    launchSaveDialog = [this] (const SaveDialog& dialog, std::function<void (const juce::File&)> answered)
    {
        launchNativeDialog (dialog, std::move (answered));
    };

    const auto style = [] (juce::Label& label, float size, bool bold, juce::Colour colour, const juce::String& text)
    {
        Theme::styleLabel (label, size, bold, colour);
        label.setText (text, juce::dontSendNotification);
    };
    // The product name and version joined by a space, shown at the start of the version line.
    const juce::String product = juce::String (AppInfo::productName) + " " + AppInfo::version;

    style (titleLabel, 16.0f, true, Theme::textWhite, "Settings");
    style (serverHeading, 13.0f, true, Theme::textWhite, "Licensing server");
    // The note is appended only when the settings report the address as overridden.
    style (apiBaseLabel, 13.0f, false, Theme::textDim,
           ctx.api.getBaseUrl()
               + (ctx.settings.isApiBaseOverridden() ? "   (overridden by VESK_API_BASE / settings.json)" : ""));
    style (versionLabel, 13.0f, false, Theme::textDim,
           product + "   -   " + MachineInfo::osDescription() + " (" + MachineInfo::architecture() + ")");
    style (pathsLabel, 12.0f, false, Theme::textDim, "     Logs: " + Settings::logDirectory().getFullPathName());
    style (statusLabel, 13.0f, false, Theme::ok, {});

    exportButton.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);
    checkButton.setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    openLogsButton.setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    exportButton.onClick = [this] { startExport(); };
    checkButton.onClick = [this] { checkForUpdates(); };
    openLogsButton.onClick = [] { DesktopOpener::openFolder (Settings::logDirectory()); };

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &serverHeading, &apiBaseLabel,
                                                                 &versionLabel, &pathsLabel, &statusLabel,
                                                                 &exportButton, &checkButton, &openLogsButton })
        addAndMakeVisible (child);
}

SettingsView::~SettingsView() = default;

void SettingsView::showStatus (const juce::String& text, juce::Colour colour)
{
    statusLabel.setColour (juce::Label::textColourId, colour);
    statusLabel.setText (text, juce::dontSendNotification);
}

void SettingsView::startExport()
{
    // Each export takes a number; only the answer whose number is still current is acted on. If
    // exports 1 and 2 are started and the first dialog answers last, its request is 1 while
    // exportRequests is 2, so it is dropped.
    const auto request = ++exportRequests;

    // A new account may have no desktop folder, and a dialog opened in a missing folder offers a
    // name that cannot be saved.
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    const auto folder = desktop.isDirectory() ? desktop : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const SaveDialog dialog { "Export support log",
                              folder.getChildFile ("VeskLicenseManager-support-log.zip"),
                              "*.zip",
                              juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting };

    // Null by the time the dialog answers if the page was deleted meanwhile.
    juce::Component::SafePointer<SettingsView> page (this);
    launchSaveDialog (dialog, [page, request] (const juce::File& chosen)
    {
        if (page != nullptr && request == page->exportRequests)
            page->exportChosen (chosen);
    });
}

void SettingsView::launchNativeDialog (const SaveDialog& dialog, std::function<void (const juce::File&)> answered)
{
    // Kept in a member because an asynchronous JUCE file chooser must stay alive until its dialog
    // answers.
    chooser = std::make_unique<juce::FileChooser> (dialog.title, dialog.initialFile, dialog.pattern, true, false,
                                                   nullptr);
    chooser->launchAsync (dialog.flags, [answered = std::move (answered)] (const juce::FileChooser& done)
    {
        // A cancelled dialog gives an empty juce::File, which exportChosen treats as "do nothing".
        answered (done.getResult());
    });
}

void SettingsView::exportChosen (const juce::File& chosen)
{
    if (chosen == juce::File()) // cancelled
        return;

    if (chosen.hasFileExtension ("zip"))
    {
        writeExport (chosen);
        return;
    }

    // Neither the dialog nor the desktop's own adds the extension, and without it the log
    // would export as a folder. The dialog's overwrite warning was about the typed name.
    const auto archive = chosen.getSiblingFile (chosen.getFileName() + ".zip");
    if (! archive.exists())
    {
        writeExport (archive);
        return;
    }

    // The confirmation answers later; the pointer stops a deleted page from being written through.
    juce::Component::SafePointer<SettingsView> page (this);
    Dialogs::confirm (this, "Replace " + archive.getFileName() + "?",
                      "A file named \"" + archive.getFileName() + "\" already exists in "
                          + archive.getParentDirectory().getFullPathName() + ". Replacing it overwrites its contents.",
                      "Replace", [page, archive] (bool replace)
                      {
                          // Writes only on "Replace"; declining leaves both the file and the
                          // status as they were.
                          if (page != nullptr && replace)
                              page->writeExport (archive);
                      });
}

void SettingsView::writeExport (const juce::File& destination)
{
    juce::String error;
    // exportTo fills `error` on failure, and that text is shown as it is, in the error colour.
    if (ctx.log.exportTo (destination, error))
        showStatus ("Support log exported to " + destination.getFullPathName(), Theme::ok);
    else
        showStatus (error, Theme::error);
}

void SettingsView::checkForUpdates()
{
    // Held before the button is disabled, since a disabled button cannot keep the keyboard focus;
    // the ticket goes back once the answer enables it again.
    const auto focus = FocusKeeper::hold (checkButton);
    checkButton.setEnabled (false);

    juce::Component::SafePointer<SettingsView> page (this);
    ctx.selfUpdate.check ([page, focus] (SelfUpdate::State state)
    {
        // With the page gone, neither the button nor the focus is touched.
        if (page == nullptr)
            return;
        page->checkButton.setEnabled (true);
        FocusKeeper::giveBack (focus);
        // An error wins over the other outcomes, even if the state also reports an update.
        if (state.error.isNotEmpty())
            page->showStatus (state.error, Theme::error);
        else if (state.updateAvailable)
            page->showStatus ("Version " + state.release.version + " is available.", Theme::ok);
        else
            page->showStatus (juce::String (AppInfo::productName) + " is up to date.", Theme::ok);
    });
}

void SettingsView::paint (juce::Graphics& g)
{
    // The card fills everything below cardTop; jmax keeps the height at zero, never negative, on a
    // page shorter than that.
    const auto card = juce::Rectangle<float> (0.0f, (float) cardTop, (float) getWidth(),
                                              (float) juce::jmax (getHeight() - cardTop, 0));
    g.setColour (Theme::cardBackground);
    g.fillRoundedRectangle (card, 8.0f);

    // Inset by half a pixel so the 1-pixel stroke falls on whole pixels inside the card's fill.
    const auto edge = juce::Rectangle<float> (0.5f, (float) cardTop + 0.5f, juce::jmax (card.getWidth() - 1.0f, 0.0f),
                                              juce::jmax (card.getHeight() - 1.0f, 0.0f));
    g.setColour (Theme::cardEdge);
    g.drawRoundedRectangle (edge, 8.0f, 1.0f);
}

void SettingsView::resized()
{
    auto area = getLocalBounds();
    titleLabel.setBounds (area.removeFromTop (28));
    area.removeFromTop (6);

    // The card's contents keep 18 pixels from its sides and 14 from its top and bottom.
    auto content = area.reduced (18, 14);
    serverHeading.setBounds (content.removeFromTop (20));
    apiBaseLabel.setBounds (content.removeFromTop (20));
    content.removeFromTop (18);

    auto buttons = content.removeFromTop (32);
    // The three buttons take 190 + 8 + 140 + 8 + 160 = 506 pixels from the left, whatever the
    // page's width.
    exportButton.setBounds (buttons.removeFromLeft (190));
    buttons.removeFromLeft (8);
    openLogsButton.setBounds (buttons.removeFromLeft (140));
    buttons.removeFromLeft (8);
    checkButton.setBounds (buttons.removeFromLeft (160));

    content.removeFromTop (10);
    statusLabel.setBounds (content.removeFromTop (22));
    content.removeFromTop (14);
    versionLabel.setBounds (content.removeFromTop (20));
    pathsLabel.setBounds (content.removeFromTop (18));
}

} // namespace vsk
