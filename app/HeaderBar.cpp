/*
 * Builds and lays out the signed-in window's header: a gradient strip with the logo, the title,
 * the user's name and email, and two buttons. Each button click only forwards to onRefresh or
 * onLogout when that callback is set. The constructor registers with the auth manager and the
 * destructor removes it, so changeListenerCallback keeps the user labels current for the bar's
 * whole life.
 */
#include "HeaderBar.h"

#include "Logo.h"
#include "Theme.h"

namespace vsk
{

HeaderBar::HeaderBar (AppContext& context)
    : ctx (context), logo (Logo::load (logoHeight))
{
    Theme::styleLabel (titleLabel, 18.0f, true, Theme::textWhite);
    titleLabel.setText ("VESK LICENSE MANAGER", juce::dontSendNotification);
    Theme::styleLabel (userNameLabel, 14.0f, true, Theme::textWhite);
    userNameLabel.setJustificationType (juce::Justification::centredRight);
    Theme::styleLabel (userEmailLabel, 12.0f, false, Theme::textDim);
    userEmailLabel.setJustificationType (juce::Justification::centredRight);

    refreshButton.setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    logoutButton.setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    // The callbacks are read at click time, so the main component may set them after construction;
    // an unset one makes the click do nothing.
    refreshButton.onClick = [this] { if (onRefresh) onRefresh(); };
    logoutButton.onClick = [this] { if (onLogout) onLogout(); };

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &userNameLabel, &userEmailLabel,
                                                                 &refreshButton, &logoutButton })
        addAndMakeVisible (child);

    ctx.auth.addChangeListener (this);
    // Called once by hand so the labels show the current user straight away, not only after the
    // next change.
    changeListenerCallback (nullptr);
}

HeaderBar::~HeaderBar()
{
    ctx.auth.removeChangeListener (this);
}

void HeaderBar::changeListenerCallback (juce::ChangeBroadcaster*)
{
    const auto user = ctx.auth.getUser();
    // With no display name the email fills the upper line too, so it appears twice.
    userNameLabel.setText (user.displayName.isNotEmpty() ? user.displayName : user.email, juce::dontSendNotification);
    userEmailLabel.setText (user.email, juce::dontSendNotification);
}

void HeaderBar::setBusy (bool isBusy)
{
    refreshButton.setEnabled (! isBusy);
    refreshButton.setButtonText (isBusy ? "Refreshing..." : "Refresh");
}

void HeaderBar::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();

    g.setGradientFill (juce::ColourGradient (Theme::headerTop, 0.0f, 0.0f, Theme::headerBottom, 0.0f,
                                             (float) height, false));
    g.fillAll();

    if (logo.isValid())
    {
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (logo, { 16.0f, 18.0f, (float) Logo::widthForHeight (logo, logoHeight), (float) logoHeight },
                     juce::RectanglePlacement::stretchToFit);
    }

    g.setColour (Theme::headerDivider);
    // Two one-pixel lines along the bottom edge: the divider colour, then half-transparent black
    // under it.
    g.fillRect (0, height - 2, width, 1);
    g.setColour (juce::Colours::black.withAlpha (0.5f));
    g.fillRect (0, height - 1, width, 1);
}

void HeaderBar::resized()
{
    auto area = getLocalBounds().reduced (16, 12);
    const auto h = area.getHeight();

    // Skips the logo, drawn at x 16, plus a 14-pixel gap. With a 100-pixel-wide logo and the area
    // already inset by 16, the title starts at x 130.
    area.removeFromLeft (logo.isValid() ? Logo::widthForHeight (logo, logoHeight) + 14 : 14);
    titleLabel.setBounds (area.removeFromLeft (260));

    // Each button keeps its size, centred on its slot, even when the slot has shrunk to nothing.
    const auto placeButton = [h] (juce::TextButton& button, juce::Rectangle<int> slot, int width)
    {
        // With a bar 64 high, h is 40, so a 32-high button sits 4 pixels below the area's top, at
        // y 16. A slot narrower than the button shifts it left by half the shortfall.
        button.setBounds (slot.getX() + (slot.getWidth() - width) / 2, slot.getY() + (h - 32) / 2, width, 32);
    };
    placeButton (logoutButton, area.removeFromRight (90), 90);
    area.removeFromRight (8);
    placeButton (refreshButton, area.removeFromRight (110), 110);
    area.removeFromRight (16);

    // Name on the upper half and email on the rest, in the space left between the title and the
    // buttons.
    userNameLabel.setBounds (area.removeFromTop (h / 2));
    userEmailLabel.setBounds (area);
}

} // namespace vsk
