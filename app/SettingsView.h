#pragma once

#include "AppContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// The "Settings" page: which API address the manager talks to, its version and log folder,
// and three buttons: the support log saved as a zip archive, the log folder opened, a look
// for a newer manager. Export and check report in the page's status line; nothing
// here can be edited.
class SettingsView : public juce::Component
{
public:
    explicit SettingsView (AppContext& context);
    ~SettingsView() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // What the export asks of the save dialog.
    struct SaveDialog
    {
        juce::String title;
        juce::File initialFile;
        juce::String pattern;
        int flags = 0;
    };

    // Shows the dialog and hands over the chosen file, or the default file when cancelled.
    // The native dialog needs a desktop and a person; tests put their own answer here.
    using SaveDialogLauncher = std::function<void (const SaveDialog&, std::function<void (const juce::File&)>)>;

    static constexpr int cardTop = 34;

private:
    friend struct test::ViewAccess;

    void startExport();
    void exportChosen (const juce::File& chosen);
    void writeExport (const juce::File& destination);
    void checkForUpdates();
    void showStatus (const juce::String& text, juce::Colour colour);
    void launchNativeDialog (const SaveDialog& dialog, std::function<void (const juce::File&)> answered);

    AppContext& ctx;
    juce::Label titleLabel;
    juce::Label serverHeading;
    juce::Label apiBaseLabel;
    juce::Label versionLabel;
    juce::Label pathsLabel;
    juce::Label statusLabel;
    juce::TextButton exportButton { "Export Support Log..." };
    juce::TextButton checkButton { "Check for updates" };
    juce::TextButton openLogsButton { "Open log folder" };
    SaveDialogLauncher launchSaveDialog;
    int exportRequests = 0; // only the answer to the latest export counts
    // Keeps the latest dialog alive while it is open; a new export drops the old one unanswered.
    std::unique_ptr<juce::FileChooser> chooser;

    JUCE_DECLARE_NON_COPYABLE (SettingsView)
};

} // namespace vsk
