#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// Covers the main window while an install, update, uninstall or the manager's own update
// runs: it darkens everything, shows a panel with a title, the current step, a bar and
// "Cancel", and lets nothing beneath it be clicked, focused or typed into.
//
// Its owner starts it with begin, passes every progress report to setProgress, and ends it
// with stopTimer() and setVisible(false). "Cancel" is offered only for work that can be
// cancelled (begin gets its cancel action) and, by a contract with the workers' step texts,
// only while the step begins with "Preparing", "Requesting" or "Downloading". Escape presses
// it while it is offered, as a box's Escape closes the box; otherwise Escape does nothing.
//
// While hidden it costs nothing: no timer of its own and none of the bar's.
class ProgressOverlay : public juce::Component,
                        private juce::Timer,
                        private juce::FocusChangeListener
{
public:
    ProgressOverlay();
    ~ProgressOverlay() override;

    // Shows the overlay for new work, in front and with the keyboard focus. `cancel` (may be
    // empty) stops that work; without one there is no "Cancel" at all.
    void begin (const juce::String& title, std::function<void()> cancel);

    void setProgress (const juce::String& text, double fraction);

    using juce::Timer::isTimerRunning;
    using juce::Timer::stopTimer;

    bool hitTest (int x, int y) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void mouseWheelMove (const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;

    // Whether a step text allows cancelling: a case-sensitive look at its beginning.
    static bool isCancellableStep (const juce::String& text);

    // The bar's text for a fraction: the whole percentage cut toward zero, or empty for none.
    static juce::String percentageText (double fraction);

    // The centred panel, in the overlay's coordinates.
    juce::Rectangle<int> panelBounds() const;

    static constexpr int panelWidth = 460;
    static constexpr int panelHeight = 190;
    static constexpr int repaintIntervalMs = 50;

private:
    friend struct test::ViewAccess;

    void timerCallback() override;
    void globalFocusChanged (juce::Component* focused) override;
    void cancelClicked();
    void updateCancelButton (const juce::String& step);

    std::function<void()> cancelAction;
    juce::Label titleLabel;
    juce::Label detailLabel;
    double progress = -1.0; // the bar refers to it: declared first, destroyed last
    juce::ProgressBar bar { progress };
    juce::TextButton cancelButton { "Cancel" };

    JUCE_DECLARE_NON_COPYABLE (ProgressOverlay)
};

} // namespace vsk
