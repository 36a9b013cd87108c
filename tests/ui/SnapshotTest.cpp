// Pictures of the views at the sizes their layouts name, written to build/snapshots for a
// person to look at. Each also checks the one thing a glance could miss.

#include "ProgressOverlay.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

TEST (Snapshot, ProgressOverlayOverTheWindow)
{
    ThemedHost host (1100, 720);
    juce::TextButton beneath ("Install");
    host.addAndMakeVisible (beneath);
    beneath.setBounds (900, 120, 120, 32);
    ProgressOverlay overlay;
    host.addChildComponent (overlay);
    overlay.setBounds (host.getLocalBounds());

    overlay.begin ("Installing Vesk Compressor", [] {});
    overlay.setProgress ("Downloading 45%", 0.45);
    pumpFor (800); // the bar glides to a new value on its own timer
    const auto downloading = snapshot (host, "overlay-downloading");

    overlay.begin ("Uninstalling Vesk Compressor", {});
    overlay.setProgress ("Removing Vesk Compressor...", -1.0);
    pumpFor (100);
    snapshot (host, "overlay-no-cancel");

    // The window beneath is darkened, the panel is not.
    EXPECT_LT (downloading.getPixelAt (5, 5).getBrightness(), Theme::background.getBrightness());
    EXPECT_TRUE (closeColours (downloading.getPixelAt (330, 300), Theme::menuBackground));
}
