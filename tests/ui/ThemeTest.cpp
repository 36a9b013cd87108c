/*
 * Checks the theme's look-and-feel against numbers and pixels: the bold button font's height, the
 * indeterminate bar's moving segment, how button faces and progress fills are painted, and how
 * styleEditor treats its placeholder. The pixel tests draw controls in a ThemedHost, take a
 * snapshot picture and read single pixels from it, mostly comparing with closeColours rather than
 * exact equality. The ControlsSheet picture is written for a person to look at, with one check on
 * the toggles' ticks.
 */
#include "Theme.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

// The expected heights fit 0.55 times the button height, capped at 15: 20 gives 11, 27 gives
// 14.85, and 28 would give 15.4 but stays at 15; every size must be bold.
TEST (Theme, ButtonFontGrowsWithTheButtonUpToFifteen)
{
    Theme::LookAndFeel lookAndFeel;
    juce::TextButton button ("OK");

    const struct
    {
        int buttonHeight;
        float fontHeight;
    } cases[] = { { 20, 11.0f }, { 27, 14.85f }, { 28, 15.0f }, { 60, 15.0f } };

    for (const auto& c : cases)
    {
        const auto font = lookAndFeel.getTextButtonFont (button, c.buttonHeight);
        // The streamed button height names the case that failed.
        EXPECT_NEAR (font.getHeight(), c.fontHeight, 0.001f) << "button height " << c.buttonHeight;
        EXPECT_TRUE (font.isBold());
    }
}

// The expected values fit a 60 px segment whose left edge starts at -60 and moves 412 px per 900
// ms, clipped to the inside: at 45 ms it spans -39.4 to 20.6, so it is cut to x 1 and width 19.6;
// at 899 ms it spans 351.54 to 411.54 and is cut at 411.
TEST (Theme, IndeterminateSegmentSweepsAcrossEvery900Milliseconds)
{
    // A bar 412 x 22 as the progress overlay has it: inside is x 1 to 411, y 1 to 21.
    const struct
    {
        juce::uint32 now;
        float x, width; // x 0 and width 0: nothing shows
    } cases[] = {
        { 0, 0.0f, 0.0f },          // the segment's right edge is at 0, all of it outside
        { 45, 1.0f, 19.6f },        // entering from the left edge
        { 450, 146.0f, 60.0f },     // half-way, whole
        { 899, 351.54f, 59.46f },   // cut at the right edge
        { 900 + 450, 146.0f, 60.0f } // the next sweep repeats the first
    };

    for (const auto& c : cases)
    {
        const auto segment = Theme::LookAndFeel::sweepSegment (c.now, 412, 22);
        // Zero width in the table marks the time when the whole segment lies outside the bar, so
        // only emptiness is checked.
        if (c.width == 0.0f)
        {
            EXPECT_TRUE (segment.isEmpty()) << "at " << c.now;
            continue;
        }
        EXPECT_NEAR (segment.getX(), c.x, 0.01f) << "at " << c.now;
        EXPECT_NEAR (segment.getWidth(), c.width, 0.01f) << "at " << c.now;
        // Top and height come from the bar's inside and do not change with time.
        EXPECT_EQ (segment.getY(), 1.0f);
        EXPECT_EQ (segment.getHeight(), 20.0f);
        EXPECT_LE (segment.getRight(), 411.0f);
    }
}

TEST (Theme, ButtonsAreDrawnInTheirColourAndDisabledOnesDimmed)
{
    ThemedHost host (300, 40);
    juce::TextButton enabled ("Refresh"), disabled ("Refresh");
    host.addAndMakeVisible (enabled);
    host.addAndMakeVisible (disabled);
    enabled.setBounds (0, 0, 140, 40);
    disabled.setBounds (160, 0, 140, 40);
    disabled.setEnabled (false);

    const auto image = snapshot (host, "theme-buttons");

    // Away from the text, the middle of the face lies between the gradient's two ends.
    const auto face = image.getPixelAt (10, 20);
    const auto top = Theme::buttonNeutral.brighter (0.12f);
    const auto bottom = Theme::buttonNeutral.darker (0.15f);
    EXPECT_GE (face.getBlue(), bottom.getBlue());
    EXPECT_LE (face.getBlue(), top.getBlue());
    // Blue must exceed red by more than 40 levels, so a grey face fails.
    EXPECT_GT (face.getBlue(), face.getRed() + 40) << "neutral buttons are blue";

    // x 170 is 10 px into the disabled button, the same spot as the enabled sample; dimmed means
    // under half the saturation and less brightness.
    const auto dim = image.getPixelAt (170, 20);
    EXPECT_LT (dim.getSaturation(), face.getSaturation() * 0.5f);
    EXPECT_LT (dim.getBrightness(), face.getBrightness());

    // The rounded corner leaves the host's background showing.
    EXPECT_TRUE (closeColours (image.getPixelAt (0, 0), Theme::background, 12));
}

// Each case paints a fresh 200 px bar and samples its middle row at x 50 and x 150, a quarter and
// three quarters along: 0.5 fills only the first, 1.0 both, 0.0 neither.
TEST (Theme, ProgressBarFillsExactlyItsFraction)
{
    const struct
    {
        double value;
        bool filledAtQuarter, filledAtThreeQuarters;
    } cases[] = { { 0.0, false, false }, { 0.5, true, false }, { 1.0, true, true } };

    for (const auto& c : cases)
    {
        ThemedHost host (200, 22);
        // juce::ProgressBar holds a reference to its value, so this local must live as long as the
        // bar.
        double value = c.value;
        juce::ProgressBar bar (value);
        // With no percentage text, no digits fall on the sampled pixels.
        bar.setPercentageDisplay (false);
        host.hold (bar);

        const auto image = snapshot (host);
        EXPECT_EQ (closeColours (image.getPixelAt (50, 11), Theme::accentOrange), c.filledAtQuarter) << c.value;
        EXPECT_EQ (closeColours (image.getPixelAt (150, 11), Theme::accentOrange), c.filledAtThreeQuarters) << c.value;
        // An unfilled spot must show the input background, not merely lack orange.
        if (! c.filledAtQuarter)
        {
            EXPECT_TRUE (closeColours (image.getPixelAt (50, 11), Theme::inputBackground)) << c.value;
        }
    }
}

// An empty placeholder argument leaves the earlier empty-text in place; a non-empty one replaces
// it, and after styling the font height is 15.
TEST (Theme, StyleEditorKeepsTheEmptyTextWithoutAPlaceholder)
{
    juce::TextEditor editor;
    editor.setTextToShowWhenEmpty ("earlier", juce::Colours::red);

    Theme::styleEditor (editor, {});
    EXPECT_EQ (editor.getTextToShowWhenEmpty(), "earlier");

    Theme::styleEditor (editor, "Password");
    EXPECT_EQ (editor.getTextToShowWhenEmpty(), "Password");
    EXPECT_EQ (editor.getFont().getHeight(), 15.0f);
}

// Buttons, toggles, editors and bars are laid out in four rows from the top and saved as
// theme-controls.
TEST (Theme, ControlsSheet)
{
    // One picture of the standard controls in the theme, to look at.
    ThemedHost host (520, 250);
    juce::TextButton primary ("Log in"), neutral ("Refresh"), danger ("Uninstall"), off ("Disabled");
    primary.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);
    danger.setColour (juce::TextButton::buttonColourId, Theme::buttonDanger);
    off.setEnabled (false);
    juce::ToggleButton on ("Remember me"), unticked ("Remember me"), greyed ("Remember me");
    on.setToggleState (true, juce::dontSendNotification);
    greyed.setEnabled (false);
    juce::TextEditor empty, filled;
    Theme::styleEditor (empty, "you@example.com");
    Theme::styleEditor (filled, {});
    filled.setText ("customer@example.com");
    // The bars hold references to these two, so they must outlive them; -1 gives the sweeping bar.
    double half = 0.45, none = -1.0;
    juce::ProgressBar determinate (half), sweeping (none);
    determinate.setTextToDisplay ("45%");

    int x = 16;
    // Buttons are 112 px wide and step 124 px from x 16, leaving 12 px gaps; the toggles below
    // step 164 px.
    for (auto* b : { &primary, &neutral, &danger, &off })
    {
        host.addAndMakeVisible (b);
        b->setBounds (x, 16, 112, 34);
        x += 124;
    }
    x = 16;
    for (auto* t : { &on, &unticked, &greyed })
    {
        host.addAndMakeVisible (t);
        t->setBounds (x, 66, 150, 24);
        x += 164;
    }
    host.addAndMakeVisible (empty);
    empty.setBounds (16, 104, 236, 34);
    host.addAndMakeVisible (filled);
    filled.setBounds (268, 104, 236, 34);
    host.addAndMakeVisible (determinate);
    determinate.setBounds (16, 156, 488, 22);
    host.addAndMakeVisible (sweeping);
    sweeping.setBounds (16, 196, 488, 22);
    pumpFor (100); // the sweeping bar takes its value on its own timer

    const auto image = snapshot (host, "theme-controls");

    // Only the ticked box holds the yellow tick.
    const auto yellowIn = [&image] (juce::Rectangle<int> box)
    {
        int count = 0;
        for (int y = box.getY(); y < box.getBottom(); ++y)
            for (int x = box.getX(); x < box.getRight(); ++x)
                count += closeColours (image.getPixelAt (x, y), Theme::accentYellow, 40) ? 1 : 0;
        return count;
    };
    EXPECT_GT (yellowIn ({ 16 + 3, 66 + 5, 14, 14 }), 5);
    // x 180 is the second toggle (16 + 164), the unticked one, which must hold no yellow at all.
    EXPECT_EQ (yellowIn ({ 180 + 3, 66 + 5, 14, 14 }), 0);
}
