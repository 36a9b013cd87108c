/*
 * Checks the settings page: its row layout, the lines naming server, version and log folder,
 * exporting a masked support log as a zip, checking for updates against a fake vendor server, and
 * opening the log folder. build() makes a fresh AppContext and SettingsView, holds the view in a
 * themed host and replaces its launchSaveDialog with a hook that only records each dialog and its
 * answer callback. Tests answer a dialog by calling the stored callback, which exportTo() does for
 * the newest one; an empty File answers as a cancelled dialog.
 */
#include "SettingsView.h"
#include "support/FakeVendorServer.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vsk;
using namespace vsk::test;

namespace
{
// The settings page in a themed window, with its save dialog answered by the test.
class SettingsViewTest : public testing::Test
{
protected:
    void SetUp() override { build(); }

    void build()
    {
        // The view goes first so it never outlives the context it was built on.
        view.reset();
        context = std::make_unique<AppContext>();
        view = std::make_unique<SettingsView> (*context);
        host.hold (*view);
        // Nothing is answered here, so several dialogs can be pending and the test chooses when
        // and which to answer.
        ui().launchSaveDialog = [this] (const SettingsView::SaveDialog& dialog, auto answer)
        {
            asked.push_back (dialog);
            answers.push_back (std::move (answer));
        };
    }

    ViewAccess::SettingsParts ui() { return ViewAccess::parts (*view); }

    // Clicks "Export Support Log..." and answers the dialog with `chosen`.
    void exportTo (const juce::File& chosen)
    {
        ui().exportButton.triggerClick();
        // The click reaches the view through the message loop, so pump until one more answer than
        // the n seen before the click has been stored.
        ASSERT_TRUE (pumpUntil ([this, n = answers.size()] { return answers.size() > n; }));
        answers.back() (chosen);
    }

    juce::StringArray archivedFiles (const juce::File& zip)
    {
        juce::ZipFile archive (zip);
        juce::StringArray names;
        for (int i = 0; i < archive.getNumEntries(); ++i)
            names.add (archive.getEntry (i)->filename);
        return names;
    }

    juce::String archivedText (const juce::File& zip, const juce::String& name)
    {
        juce::ZipFile archive (zip);
        std::unique_ptr<juce::InputStream> in (archive.createStreamForEntry (archive.getIndexOfFileName (name)));
        // An entry that cannot be found or opened gives empty text instead of failing.
        return in != nullptr ? in->readEntireStreamAsString() : juce::String();
    }

    FakeVendorHome vendor;
    FakeVendorServer& server = vendor.server;
    OpenerStandIn opener;
    std::unique_ptr<AppContext> context;
    ThemedHost host { 900, 600 };
    std::unique_ptr<SettingsView> view;
    std::vector<SettingsView::SaveDialog> asked;
    std::vector<std::function<void (const juce::File&)>> answers;
};
} // namespace

TEST_F (SettingsViewTest, LayoutAt900By600)
{
    // Rows are the page width less an 18 margin each side, 864; the buttons run left to right 8
    // apart: 18 + 190 + 8 = 216 and 216 + 140 + 8 = 364.
    EXPECT_EQ (ui().title.getBounds(), juce::Rectangle<int> (0, 0, 900, 28));
    EXPECT_EQ (ui().serverHeading.getBounds(), juce::Rectangle<int> (18, 48, 864, 20));
    EXPECT_EQ (ui().apiBase.getBounds(), juce::Rectangle<int> (18, 68, 864, 20));
    EXPECT_EQ (ui().exportButton.getBounds(), juce::Rectangle<int> (18, 106, 190, 32));
    EXPECT_EQ (ui().openLogs.getBounds(), juce::Rectangle<int> (216, 106, 140, 32));
    EXPECT_EQ (ui().check.getBounds(), juce::Rectangle<int> (364, 106, 160, 32));
    EXPECT_EQ (ui().status.getBounds(), juce::Rectangle<int> (18, 148, 864, 22));
    EXPECT_EQ (ui().version.getBounds(), juce::Rectangle<int> (18, 184, 864, 20));
    EXPECT_EQ (ui().paths.getBounds(), juce::Rectangle<int> (18, 204, 864, 18));

    // A page too small for its rows squeezes the last ones to nothing.
    view->setSize (300, 120);
    // check's x of 364 is cut back to 282, the right edge 300 less the margin, with no width or
    // height left.
    EXPECT_EQ (ui().check.getBounds(), juce::Rectangle<int> (282, 106, 0, 0));
    EXPECT_EQ (ui().paths.getHeight(), 0);
}

TEST_F (SettingsViewTest, LinesNameTheServerTheVersionAndTheLogFolder)
{
    // The fake server's address is shown with a note of where it can be overridden.
    EXPECT_EQ (ui().apiBase.getText(), server.baseUrl() + "   (overridden by VESK_API_BASE / settings.json)");
    EXPECT_EQ (ui().version.getText(),
               "VESK License Manager 1.0.7   -   " + MachineInfo::osDescription() + " (" + MachineInfo::architecture() + ")");
    EXPECT_EQ (ui().paths.getText(), "     Logs: " + Settings::logDirectory().getFullPathName());

    ScopedEnv noOverride ("VESK_API_BASE", std::nullopt);
    // The page is rebuilt because it reads the address when built; with the variable unset it
    // shows the default alone.
    build();
    EXPECT_EQ (ui().apiBase.getText(), Settings::defaultApiBase());
}

// A new account may have no desktop folder; a dialog opened in a missing folder cannot save.
TEST_F (SettingsViewTest, ExportAsksForAZipOnTheDesktopOrElseInTheHomeFolder)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto desktop = home.getChildFile ("Desktop");
    ASSERT_TRUE (home == vendor.home.path()) << "this test's own home folder";
    // The home folder is the fake vendor's, with no Desktop at first, so the first dialog must
    // start in home.
    ASSERT_FALSE (desktop.exists());

    exportTo ({});
    ASSERT_TRUE (desktop.createDirectory());
    exportTo ({});

    ASSERT_EQ (asked.size(), 2u);
    EXPECT_EQ (asked[0].initialFile, home.getChildFile ("VeskLicenseManager-support-log.zip"));
    EXPECT_EQ (asked[1].initialFile, desktop.getChildFile ("VeskLicenseManager-support-log.zip"));
    for (const auto& dialog : asked)
    {
        EXPECT_EQ (dialog.title, "Export support log");
        EXPECT_EQ (dialog.pattern, "*.zip");
        EXPECT_EQ (dialog.flags, 134);
    }
    EXPECT_TRUE (ui().exportButton.isEnabled()) << "the page stays usable while the dialog is open";
}

TEST_F (SettingsViewTest, ExportWritesAZipArchiveOfTheMaskedLogs)
{
    // The logged line carries a bearer token and a password, which the archived log must mask
    // while keeping the header name.
    context->log.write (Log::Level::Info, "api", "Authorization: Bearer s3cr3t-token-value password=hunter2");
    TempDir target;

    const struct
    {
        const char* typed;
        const char* written;
    } cases[] = { { "support", "support.zip" }, { "support.zip", "support.zip" }, { "Report.ZIP", "Report.ZIP" },
                  { "notes.txt", "notes.txt.zip" } };

    // Typed names gain .zip unless they already end in it, in any letter case: notes.txt becomes
    // notes.txt.zip.
    for (const auto& c : cases)
    {
        const auto written = target / c.written;
        // Deleted first because support and support.zip write the same file, so existence proves
        // this round wrote it.
        written.deleteFile();
        exportTo (target / c.typed);

        EXPECT_TRUE (written.existsAsFile()) << c.typed;
        EXPECT_FALSE ((target / c.typed).isDirectory()) << c.typed;
        EXPECT_EQ (ui().status.getText(), "Support log exported to " + written.getFullPathName());
        EXPECT_EQ (textColour (ui().status), Theme::ok);
        EXPECT_TRUE (archivedFiles (written).contains ("vsk.log")) << c.typed;

        const auto log = archivedText (written, "vsk.log");
        EXPECT_TRUE (log.contains ("Authorization")) << c.typed;
        EXPECT_FALSE (log.contains ("s3cr3t-token-value"));
        EXPECT_FALSE (log.contains ("hunter2"));
    }
}

TEST_F (SettingsViewTest, CancelledOrStaleDialogsChangeNothingAndFailuresSaySo)
{
    TempDir target;
    exportTo (target / "first");
    const auto shown = ui().status.getText();

    exportTo ({}); // cancelled
    // A cancelled dialog leaves the earlier success text and colour in place.
    EXPECT_EQ (ui().status.getText(), shown);
    EXPECT_EQ (textColour (ui().status), Theme::ok);

    // A second export while the first dialog is open: only the latest answer counts.
    ui().exportButton.triggerClick();
    ui().exportButton.triggerClick();
    // Both clicks open dialogs before either is answered, giving answers[2] and answers[3].
    ASSERT_TRUE (pumpUntil ([this] { return answers.size() == 4; }));
    answers[2] (target / "stale");
    EXPECT_FALSE ((target / "stale.zip").exists());
    answers[3] ((target / "missing-folder").getChildFile ("log"));
    // Writing into a folder that does not exist fails, and the status names the .zip path it
    // tried.
    EXPECT_EQ (ui().status.getText(), "Could not write " + ((target / "missing-folder").getChildFile ("log.zip")).getFullPathName());
    EXPECT_EQ (textColour (ui().status), Theme::error);
}

TEST_F (SettingsViewTest, CheckForUpdatesReportsTheLatestRelease)
{
    const auto release = [] (const char* version)
    {
        // A successful reply naming a release version; 1.0.8 is newer than the 1.0.7 the version
        // line shows, and 1.0.7 is the same.
        return FakeResponse::json (200, juce::JSON::parse (juce::String (R"({"version": ")") + version
                                                           + R"(", "filename": "m.pkg"})"));
    };

    const struct
    {
        FakeResponse answer;
        juce::String text;
        juce::Colour colour;
    } cases[] = {
        { release ("1.0.8"), "Version 1.0.8 is available.", Theme::ok },
        { release ("1.0.7"), "VESK License Manager is up to date.", Theme::ok },
        { FakeResponse::error (403, "forbidden", "Not for you."), {}, Theme::error },
    };

    for (const auto& c : cases)
    {
        // A slow answer, so the button can be seen disabled while the check runs.
        server.script ("GET", "/api/v2/license-manager/latest", c.answer.withDelay (300));
        ui().check.triggerClick();
        ASSERT_TRUE (pumpUntil ([this] { return ! ui().check.isEnabled(); }));
        // Waiting for the button to go off and then on again means the check has finished before
        // the status is read.
        ASSERT_TRUE (pumpUntil ([this] { return ui().check.isEnabled(); }));

        // For the error case the expected text is whatever error the self-update state holds,
        // which must not be empty.
        const auto expected = c.text.isNotEmpty() ? c.text : context->selfUpdate.getState().error;
        EXPECT_FALSE (expected.isEmpty());
        EXPECT_EQ (ui().status.getText(), expected);
        EXPECT_EQ (textColour (ui().status), c.colour);
    }
}

TEST_F (SettingsViewTest, OpenLogFolderOpensItThroughTheOpener)
{
    ui().openLogs.triggerClick();
    ASSERT_TRUE (opener.waitForCalls (1));
    // The opener gets the log folder's path as its only argument, and the status stays empty.
    EXPECT_EQ (opener.calls()[0], juce::StringArray (Settings::logDirectory().getFullPathName()));
    EXPECT_EQ (ui().status.getText(), "");
}
