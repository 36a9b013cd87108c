// Pictures of the views at the sizes their layouts name, written to build/snapshots for a
// person to look at. Each also checks the one thing a glance could miss.

#include "HeaderBar.h"
#include "LoginView.h"
#include "ProgressOverlay.h"
#include "SettingsView.h"
#include "support/FakeVendorServer.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

// Draws the overlay over a 1100 × 720 window with a button near its right edge, first with a
// determinate bar, then with an empty callback and a bar without a fraction.
TEST (Snapshot, ProgressOverlayOverTheWindow)
{
    ThemedHost host (1100, 720);
    juce::TextButton beneath ("Install");
    host.addAndMakeVisible (beneath);
    beneath.setBounds (900, 120, 120, 32);
    ProgressOverlay overlay;
    // Added as a hidden child and stretched over the whole host, so it covers the button beneath.
    host.addChildComponent (overlay);
    overlay.setBounds (host.getLocalBounds());

    overlay.begin ("Installing Vesk Compressor", [] {});
    overlay.setProgress ("Downloading 45%", 0.45);
    pumpFor (800); // the bar glides to a new value on its own timer
    const auto downloading = snapshot (host, "overlay-downloading");

    // An empty std::function as the second argument, the case the snapshot names no-cancel.
    overlay.begin ("Uninstalling Vesk Compressor", {});
    // A negative value gives the bar no fraction, as the sweeping bar in the theme tests.
    overlay.setProgress ("Removing Vesk Compressor...", -1.0);
    pumpFor (100);
    snapshot (host, "overlay-no-cancel");

    // The window beneath is darkened, the panel is not.
    EXPECT_LT (downloading.getPixelAt (5, 5).getBrightness(), Theme::background.getBrightness());
    // Both checks read the first picture: (5, 5) lies outside the panel, (330, 300) on it.
    EXPECT_TRUE (closeColours (downloading.getPixelAt (330, 300), Theme::menuBackground));
}

namespace
{
// vendor is declared first, so it is built before context and destroyed after it.
struct Services
{
    FakeVendorHome vendor;
    AppContext context;
};
} // namespace

TEST (Snapshot, SignInPage)
{
    Services services;
    ThemedHost host (1100, 720);
    LoginView view (services.context);
    host.hold (view);
    auto ui = ViewAccess::parts (view);

    ui.email.setText ("customer@example.com", false);
    ui.password.setText ("correct horse 1", false);
    ui.status.setColour (juce::Label::textColourId, Theme::error);
    ui.status.setText ("Incorrect email or password.", juce::dontSendNotification);
    // The first picture, at 1100 × 720 with the error status, is the one the logo check reads.
    const auto image = snapshot (host, "login-1100x720");

    // After reset the status is set again, in the ok colour, with a message far longer than the
    // error one.
    view.reset();
    ui.status.setColour (juce::Label::textColourId, Theme::ok);
    ui.status.setText ("If an account exists for that email, a password reset link has been sent.",
                       juce::dontSendNotification);
    snapshot (host, "login-empty-long-status");

    view.setBusy (true);
    // Each resize sets the view's bounds again from the host so the view follows the new size.
    host.setSize (900, 600);
    view.setBounds (host.getLocalBounds());
    snapshot (host, "login-busy-900x600");

    host.setSize (401, 720);
    view.setBounds (host.getLocalBounds());
    snapshot (host, "login-401x720");

    // The logo is on the card: its middle row holds light pixels.
    int light = 0;
    // Row y 156 is scanned from x 467 to 632; more than 10 of those pixels must be brighter than
    // 0.8.
    for (int x = 330 + 137; x < 330 + 137 + 166; ++x)
        light += image.getPixelAt (x, 100 + 28 + 28).getBrightness() > 0.8f ? 1 : 0;
    EXPECT_GT (light, 10);
}

TEST (Snapshot, HeaderBar)
{
    Services services;
    ThemedHost host (1100, 76);
    HeaderBar bar (services.context);
    host.hold (bar);
    auto ui = ViewAccess::parts (bar);
    ui.userName.setText ("Test Customer", juce::dontSendNotification);
    ui.userEmail.setText ("customer@example.com", juce::dontSendNotification);
    const auto image = snapshot (host, "header-1100x76");

    bar.setBusy (true);
    snapshot (host, "header-busy-1100x76");

    host.setSize (300, 76);
    bar.setBounds (host.getLocalBounds());
    snapshot (host, "header-300x76");

    // Two rows above the bottom of the 76 px first picture, the pixel must be exactly
    // headerDivider, with no tolerance.
    EXPECT_EQ (image.getPixelAt (500, 74), Theme::headerDivider);
}

TEST (Snapshot, SettingsPage)
{
    Services services;
    ThemedHost host (1068, 560); // the page's area in a 1100 x 720 window
    SettingsView view (services.context);
    host.hold (view);
    auto ui = ViewAccess::parts (view);
    ui.status.setText ("Support log exported to /home/customer/Desktop/VeskLicenseManager-support-log.zip",
                       juce::dontSendNotification);
    const auto image = snapshot (host, "settings-1068x560");

    // The second picture is smaller and carries an error status; only the first picture is
    // checked.
    host.setSize (900, 600);
    view.setBounds (host.getLocalBounds());
    ui.status.setColour (juce::Label::textColourId, Theme::error);
    ui.status.setText ("Could not reach the licensing server.", juce::dontSendNotification);
    snapshot (host, "settings-900x600");

    // (600, 300) in the first picture must be close to the card background.
    EXPECT_TRUE (closeColours (image.getPixelAt (600, 300), Theme::cardBackground));
}
