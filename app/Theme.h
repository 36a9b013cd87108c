#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace vsk::Theme
{

// The palette. Views paint with these names only; a translucent shade is one of them with an
// explicit alpha.
inline const juce::Colour background { 0xff0f1a30 };
inline const juce::Colour panelTop { 0xff223a66 };
inline const juce::Colour panelBottom { 0xff14233f };
inline const juce::Colour panelEdge { 0xff31518c };
inline const juce::Colour headerTop { 0xff1b3055 };
inline const juce::Colour headerBottom { 0xff101d36 };
inline const juce::Colour headerDivider { 0xff3a5a94 };
inline const juce::Colour textWhite { 0xfff2f4f8 };
inline const juce::Colour textDim { 0xffaab4c8 };
inline const juce::Colour accentYellow { 0xffffd24d };
inline const juce::Colour accentOrange { 0xffe8a34a };
inline const juce::Colour accentTeal { 0xff123b3a };
inline const juce::Colour ok { 0xff77dd77 };
inline const juce::Colour warn { 0xffff9b4a };
inline const juce::Colour error { 0xffff5a4a };
inline const juce::Colour menuBackground { 0xff14203a };
inline const juce::Colour menuHighlight { 0xff2c4b85 };
inline const juce::Colour buttonPrimary { 0xff8a4a1f };
inline const juce::Colour buttonNeutral { 0xff2c4b85 };
inline const juce::Colour buttonDanger { 0xff7a2a24 };
inline const juce::Colour cardBackground { 0xff17284a };
inline const juce::Colour cardEdge { 0xff2a4577 };
inline const juce::Colour inputBackground { 0xff0b1426 };

// The one way the application makes a font: JUCE's default typeface at that height.
juce::Font font (float size, bool bold);

// Physical pixels per logical pixel on the main display (JUCE's global scale included); 1 when
// there is no display. Pictures kept at this scale are drawn without resampling.
float displayScale();

// Font, text colour and centred-left justification of a label.
void styleLabel (juce::Label& label, float size, bool bold, juce::Colour colour);

// Font and indents of a text field; an empty placeholder leaves the empty-field text alone.
void styleEditor (juce::TextEditor& editor, const juce::String& placeholder);

// Draws the standard controls in the application's dark blue look. Set on the main component,
// it reaches every child and, through createAlertWindow, every message box opened there.
//
// A button, a toggle or a link that holds the keyboard focus wears a focus mark, in the text
// fields' focus colour, inside its own bounds, while the keyboard is in use. A click still
// gives a control the focus, so Tab moves on from what was clicked, but it puts the marks away
// until the next key that reaches the watched window: a click never leaves a mark behind.
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();
    ~LookAndFeel() override;

    // Lets the clicks and keys inside root decide whether focus marks show, and lets Space press
    // the button that holds the focus there, as Return does (JUCE's buttons know only Return).
    // Root is the top of a window's own components (the main component, a message box). The
    // watch ends with stopWatching, when root goes, or when this look-and-feel goes, whichever
    // comes first: a message box answered but not yet deleted may outlive its window.
    void watchInputOf (juce::Component& root);
    void stopWatching (juce::Component& root);

    // Whether the control wears its focus mark now: it has the keyboard focus itself (or the
    // focus waits for it while its work runs, see FocusKeeper), and the last input in a watched
    // window was a key, not a click.
    bool showsFocusMark (const juce::Component& control) const;

    // Whether the last input in a watched window was a key.
    bool isKeyboardInUse() const { return keyboardInUse; }

    // The mark: a rounded outline 2 px wide in accentYellow, just inside `area`.
    static void drawFocusMark (juce::Graphics& g, juce::Rectangle<float> area, float cornerSize);

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& colour,
                               bool highlighted, bool down) override;
    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down) override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                          const juce::String& text) override;
    void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
    juce::Font getPopupMenuFont() override;

    // JUCE 7 builds a message box through the parent's look-and-feel but then draws it with the
    // default one, since the box is a window of its own with no parent to inherit from. The box
    // made here wears this look-and-feel itself.
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    // The moving segment of an indeterminate bar at millisecond counter `now`: it sweeps across
    // once every 900 ms and is cut to the bar's inside; empty when nothing of it shows.
    static juce::Rectangle<float> sweepSegment (juce::uint32 now, int width, int height);

    static constexpr int sweepPeriodMs = 900;
    static constexpr float sweepLength = 60.0f;

private:
    // Sees a watched window's input: a click once JUCE has moved the focus for it, every key as
    // it goes down (also one that a button then uses, as Return), and a key that no control
    // inside has used, before Tab moves the focus on.
    struct InputWatch : juce::MouseListener, juce::KeyListener
    {
        explicit InputWatch (LookAndFeel& owner) : lookAndFeel (owner) {}
        void mouseDown (const juce::MouseEvent&) override;
        bool keyStateChanged (bool isKeyDown, juce::Component*) override;
        bool keyPressed (const juce::KeyPress&, juce::Component*) override;

        LookAndFeel& lookAndFeel;
    };

    void setKeyboardInUse (bool inUse);

    bool keyboardInUse = true;
    InputWatch inputWatch { *this };
    std::vector<juce::Component::SafePointer<juce::Component>> watched; // roots watched now
};

} // namespace vsk::Theme
