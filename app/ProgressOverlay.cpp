#include "ProgressOverlay.h"

#include "MessageThread.h"
#include "Theme.h"

namespace vsk
{

ProgressOverlay::ProgressOverlay()
{
    bar.setPercentageDisplay (false);

    Theme::styleLabel (titleLabel, 18.0f, true, Theme::textWhite);
    titleLabel.setJustificationType (juce::Justification::centred);
    Theme::styleLabel (detailLabel, 14.0f, false, Theme::textDim);
    detailLabel.setJustificationType (juce::Justification::centred);

    cancelButton.setColour (juce::TextButton::buttonColourId, Theme::buttonNeutral);
    cancelButton.onClick = [this] { cancelClicked(); };

    addAndMakeVisible (titleLabel);
    addAndMakeVisible (detailLabel);
    // A visible juce::ProgressBar runs a 30 ms timer of its own, whether anything shows it or
    // not, so it is visible only while the overlay is (see visibilityChanged).
    addChildComponent (bar);
    addAndMakeVisible (cancelButton);
    setAlwaysOnTop (true);

    // Keys stay inside: the overlay takes the focus itself, and Tab never leaves it.
    setWantsKeyboardFocus (true);
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);
}

ProgressOverlay::~ProgressOverlay()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
}

void ProgressOverlay::begin (const juce::String& title, std::function<void()> cancel)
{
    VSK_ASSERT_MESSAGE_THREAD;
    cancelAction = std::move (cancel);

    titleLabel.setText (title, juce::dontSendNotification);
    detailLabel.setText ("Preparing...", juce::dontSendNotification);
    progress = -1.0;
    bar.setTextToDisplay ({}); // not the last work's "100%" over the sweep
    cancelButton.setVisible (cancelAction != nullptr);
    cancelButton.setEnabled (cancelAction != nullptr);

    setVisible (true);
    toFront (true);
    startTimer (repaintIntervalMs);
}

void ProgressOverlay::setProgress (const juce::String& text, double fraction)
{
    detailLabel.setText (text, juce::dontSendNotification);
    progress = fraction;
    bar.setTextToDisplay (percentageText (fraction));
    updateCancelButton (text);
}

bool ProgressOverlay::isCancellableStep (const juce::String& text)
{
    return text.startsWith ("Preparing") || text.startsWith ("Requesting") || text.startsWith ("Downloading");
}

juce::String ProgressOverlay::percentageText (double fraction)
{
    if (! (fraction >= 0.0)) // also a fraction that is not a number
        return {};
    return juce::String ((juce::int64) juce::jmin (fraction * 100.0, 1.0e15)) + "%";
}

void ProgressOverlay::updateCancelButton (const juce::String& step)
{
    cancelButton.setEnabled (cancelAction != nullptr && isCancellableStep (step));
}

void ProgressOverlay::cancelClicked()
{
    if (cancelAction == nullptr)
        return;

    const auto action = cancelAction;
    action();
    cancelButton.setEnabled (false);
    detailLabel.setText ("Cancelling...", juce::dontSendNotification);
}

bool ProgressOverlay::hitTest (int, int)
{
    return true;
}

bool ProgressOverlay::keyPressed (const juce::KeyPress& key)
{
    // Every key ends here, so none reaches a control beneath. Tab only moves between the
    // overlay and its one button; Escape presses "Cancel" wherever the focus is, and Space
    // presses it where it holds the focus, as Return does.
    const auto cancelOffered = cancelButton.isShowing() && cancelButton.isEnabled();
    if (key.isKeyCode (juce::KeyPress::tabKey))
    {
        if (cancelOffered)
            cancelButton.grabKeyboardFocus();
        else
            grabKeyboardFocus();
    }
    else if (cancelOffered
             && (key.isKeyCode (juce::KeyPress::escapeKey)
                 || (key.isKeyCode (juce::KeyPress::spaceKey) && cancelButton.hasKeyboardFocus (false))))
    {
        cancelButton.triggerClick();
    }
    return true;
}

void ProgressOverlay::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
    // Swallowed: JUCE would pass it on to the parent.
}

void ProgressOverlay::visibilityChanged()
{
    const auto shown = isVisible();
    bar.setVisible (shown);

    if (shown)
    {
        juce::Desktop::getInstance().addFocusChangeListener (this);
    }
    else
    {
        stopTimer();
        juce::Desktop::getInstance().removeFocusChangeListener (this);
    }
}

void ProgressOverlay::globalFocusChanged (juce::Component* focused)
{
    // Whatever beneath asks for the focus while the overlay is shown (a page's own focus
    // request, say) does not keep it.
    if (focused == nullptr || ! isShowing() || focused == this || isParentOf (focused))
        return;

    if (auto* parent = getParentComponent(); parent != nullptr && (parent == focused || parent->isParentOf (focused)))
        grabKeyboardFocus();
}

void ProgressOverlay::timerCallback()
{
    // Only the panel changes; the darkened window around it stays as painted.
    repaint (panelBounds());
}

juce::Rectangle<int> ProgressOverlay::panelBounds() const
{
    return { (getWidth() - panelWidth) / 2, (getHeight() - panelHeight) / 2, panelWidth, panelHeight };
}

void ProgressOverlay::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black.withAlpha ((juce::uint8) 0xa6));

    const auto panel = panelBounds().toFloat();
    g.setColour (Theme::menuBackground);
    g.fillRoundedRectangle (panel, 10.0f);
    g.setColour (Theme::panelEdge);
    g.drawRoundedRectangle (panel.reduced (0.5f), 10.0f, 1.0f);
}

void ProgressOverlay::resized()
{
    const auto panel = panelBounds();
    const auto x0 = panel.getX();
    const auto y0 = panel.getY();

    titleLabel.setBounds (x0 + 24, y0 + 18, 412, 30);
    detailLabel.setBounds (x0 + 24, y0 + 56, 412, 24);
    bar.setBounds (x0 + 24, y0 + 90, 412, 22);
    cancelButton.setBounds (x0 + 180, y0 + 126, 100, 30);
}

} // namespace vsk
