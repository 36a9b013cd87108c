/*
 * Builds the application's fonts and label and field styling, and implements the dark
 * look-and-feel whose focus marks show only while the keyboard is in use. Each root passed to
 * watchInputOf gets inputWatch as a mouse and key listener: a mouse down clears keyboardInUse and
 * a key sets it. setKeyboardInUse then repaints the focused control, and a FocusKeeper's waiting
 * control, so the mark comes or goes. The button and toggle painters ask showsFocusMark before
 * drawing drawFocusMark. Message boxes made by createAlertWindow wear this look-and-feel and are
 * watched too, and the destructor detaches inputWatch from every watched root still alive.
 */
#include "Theme.h"

#include "FocusKeeper.h"

#include <algorithm>
#include <cmath>

namespace vsk::Theme
{

juce::Font font (float size, bool bold)
{
    // JUCE 7 has no FontOptions; this is the one place that builds a font.
    return juce::Font (size, bold ? juce::Font::bold : juce::Font::plain);
}

float displayScale()
{
    auto& desktop = juce::Desktop::getInstance();
    const auto* display = desktop.getDisplays().getPrimaryDisplay();
    // Main display scale times JUCE's global factor: a display at 2 with a global factor of 1.5
    // gives 3.
    const auto scale = (display != nullptr ? (float) display->scale : 1.0f) * desktop.getGlobalScaleFactor();
    // A zero or negative product, from a global factor of 0 say, returns 1 instead.
    return scale > 0.0f ? scale : 1.0f;
}

void styleLabel (juce::Label& label, float size, bool bold, juce::Colour colour)
{
    label.setFont (font (size, bold));
    label.setColour (juce::Label::textColourId, colour);
    label.setJustificationType (juce::Justification::centredLeft);
}

void styleEditor (juce::TextEditor& editor, const juce::String& placeholder)
{
    editor.setFont (font (15.0f, false));
    editor.setIndents (8, 6);
    // With an empty placeholder, whatever empty-field text the editor already had stays.
    if (placeholder.isNotEmpty())
        editor.setTextToShowWhenEmpty (placeholder, textDim);
}

LookAndFeel::LookAndFeel()
{
    // Defaults for every component drawn with this look-and-feel; a colour set on a component
    // itself still wins over these.
    setColour (juce::ResizableWindow::backgroundColourId, background);
    setColour (juce::Label::textColourId, textWhite);
    setColour (juce::TextEditor::textColourId, textWhite);
    setColour (juce::TextEditor::backgroundColourId, inputBackground);
    setColour (juce::TextEditor::highlightColourId, menuHighlight);
    setColour (juce::TextEditor::focusedOutlineColourId, accentYellow);
    setColour (juce::TextEditor::outlineColourId, panelEdge);
    setColour (juce::CaretComponent::caretColourId, accentYellow);
    setColour (juce::TextButton::textColourOffId, textWhite);
    setColour (juce::TextButton::textColourOnId, textWhite);
    setColour (juce::TextButton::buttonColourId, buttonNeutral);
    setColour (juce::PopupMenu::backgroundColourId, menuBackground);
    setColour (juce::PopupMenu::textColourId, textWhite);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, menuHighlight);
    setColour (juce::PopupMenu::highlightedTextColourId, textWhite);
    setColour (juce::ToggleButton::textColourId, textWhite);
    setColour (juce::ToggleButton::tickColourId, accentYellow);
    setColour (juce::ToggleButton::tickDisabledColourId, textDim);
    setColour (juce::ScrollBar::thumbColourId, panelEdge);
    setColour (juce::AlertWindow::backgroundColourId, menuBackground);
    setColour (juce::AlertWindow::textColourId, textWhite);
    setColour (juce::AlertWindow::outlineColourId, panelEdge);
    setColour (juce::ProgressBar::backgroundColourId, inputBackground);
    setColour (juce::ProgressBar::foregroundColourId, accentOrange);
    setColour (juce::HyperlinkButton::textColourId, accentYellow);
    setColour (juce::TooltipWindow::backgroundColourId, menuBackground);
    setColour (juce::TooltipWindow::textColourId, textWhite);
    setColour (juce::TooltipWindow::outlineColourId, panelEdge);
}

LookAndFeel::~LookAndFeel()
{
    // A root still watched (a box answered but not yet deleted by JUCE, say) would call the
    // watch after this object has gone, at its next mouse event or key.
    for (auto& root : watched)
        if (auto* alive = root.getComponent())
        {
            alive->removeMouseListener (&inputWatch);
            alive->removeKeyListener (&inputWatch);
        }
}

void LookAndFeel::watchInputOf (juce::Component& root)
{
    // Watching the same root twice would otherwise add the listener twice and leave two entries in
    // watched.
    stopWatching (root);
    // True makes the listener hear mouse events of every child as well, so a click on any control
    // inside puts the marks away.
    root.addMouseListener (&inputWatch, true);
    root.addKeyListener (&inputWatch);
    watched.emplace_back (&root);
}

void LookAndFeel::stopWatching (juce::Component& root)
{
    // Also safe for a root that was never watched: only the pruning of watched then has any
    // effect.
    root.removeMouseListener (&inputWatch);
    root.removeKeyListener (&inputWatch);
    // The roots that went meanwhile took their listener lists with them.
    watched.erase (std::remove_if (watched.begin(), watched.end(),
                                   [&root] (const auto& w) { return w == nullptr || w == &root; }),
                   watched.end());
}

void LookAndFeel::InputWatch::mouseDown (const juce::MouseEvent&)
{
    // Any click, even one on a control that takes no focus, hides the marks until the next key.
    lookAndFeel.setKeyboardInUse (false);
}

bool LookAndFeel::InputWatch::keyStateChanged (bool isKeyDown, juce::Component*)
{
    // Only a key going down counts; a release changes nothing. Returning false leaves the event
    // for the other listeners.
    if (isKeyDown)
        lookAndFeel.setKeyboardInUse (true);
    return false;
}

bool LookAndFeel::InputWatch::keyPressed (const juce::KeyPress& key, juce::Component* root)
{
    // Set before the Space check, so any key, including Tab itself, brings the marks back.
    lookAndFeel.setKeyboardInUse (true);

    // Space presses the focused button or flips the focused toggle, as Return does. A text
    // field has typed its space already and never lets it come this far.
    const auto mods = key.getModifiers();
    // Space with Command, Alt or Ctrl is left to shortcuts; Shift+Space still presses the button.
    if (key.isKeyCode (juce::KeyPress::spaceKey) && ! mods.isCommandDown() && ! mods.isAltDown()
        && ! mods.isCtrlDown())
        if (auto* button = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent());
            button != nullptr && button->isEnabled() && button->isShowing()
            && (root == button || (root != nullptr && root->isParentOf (button))))
        {
            // The button must lie in this root, so a Space in one window never clicks a focused
            // button in another.
            button->triggerClick();
            // Consumed: the window never sees this Space.
            return true;
        }

    return false; // only watching: the key goes on to the window, and Tab moves the focus
}

void LookAndFeel::setKeyboardInUse (bool inUse)
{
    // Every keystroke while typing lands here; with no change there is nothing to repaint.
    if (keyboardInUse == inUse)
        return;
    keyboardInUse = inUse;
    // The control holding the focus already keeps it: only its mark comes or goes.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
    {
        focused->repaint();
        // A FocusKeeper holds the focus on behalf of another control, and that control draws the
        // mark, so it repaints too.
        if (auto* keeper = dynamic_cast<FocusKeeper*> (focused))
            if (auto* waiting = keeper->waitingControl())
                waiting->repaint();
    }
}

bool LookAndFeel::showsFocusMark (const juce::Component& control) const
{
    // hasKeyboardFocus (false): the control itself must hold the focus, not one of its children.
    return keyboardInUse && (control.hasKeyboardFocus (false) || FocusKeeper::isHoldingFor (control));
}

void LookAndFeel::drawFocusMark (juce::Graphics& g, juce::Rectangle<float> area, float cornerSize)
{
    constexpr float width = 2.0f;
    g.setColour (accentYellow);
    // Reduced by half the stroke so the 2 px line, centred on its path, stays inside area: a 100
    // by 30 area draws its outline from 1 to 99 across.
    g.drawRoundedRectangle (area.reduced (width / 2.0f), cornerSize, width);
}

void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& colour,
                                        bool highlighted, bool down)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    // Inset by half a pixel so the 1 px outline lies on pixel centres; jmax keeps a zero-sized
    // button from getting a negative size.
    const juce::Rectangle<float> bounds (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f));

    auto c = colour;
    // Disabled wins over down and highlighted: a disabled button never shows as pressed.
    if (! button.isEnabled())
        c = c.withMultipliedSaturation (0.3f).withMultipliedBrightness (0.6f);
    else if (down)
        c = c.darker (0.25f);
    else if (highlighted)
        c = c.brighter (0.15f);

    // Vertical gradient, lighter at the top and darker at the bottom edge of the body.
    g.setGradientFill (juce::ColourGradient (c.brighter (0.12f), 0.0f, 0.5f,
                                             c.darker (0.15f), 0.0f, bounds.getBottom(), false));
    g.fillRoundedRectangle (bounds, 5.0f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x73));
    g.drawRoundedRectangle (bounds, 5.0f, 1.0f);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
    // A faint highlight line one pixel below the top edge, inset 4.5 px from each side to keep
    // clear of the 5 px corners.
    g.drawLine (4.5f, 1.5f, w - 4.5f, 1.5f, 1.0f);

    // Drawn over the whole button, after its body and outline, so nothing of the background covers
    // it.
    if (showsFocusMark (button))
        drawFocusMark (g, { w, h }, 5.0f);
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // 55 % of the height, capped at 15: a 24 px button gets 13.2, a 30 px one 15.
    return font (juce::jmin ((float) buttonHeight * 0.55f, 15.0f), true);
}

void LookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    const auto middle = h / 2.0f;

    // A 16 px box, 2 px from the left edge and centred vertically.
    const juce::Rectangle<float> box (2.0f, middle - 8.0f, 16.0f, 16.0f);
    g.setColour (inputBackground);
    g.fillRoundedRectangle (box, 3.0f);
    // The box's edge turns yellow while the mouse is over the toggle.
    g.setColour (highlighted ? accentYellow : panelEdge);
    g.drawRoundedRectangle (box, 3.0f, 1.0f);

    if (button.getToggleState())
    {
        juce::Path tick;
        // Tick points are placed relative to the middle, so the tick stays centred in the box at
        // any height.
        tick.startNewSubPath (5.0f, middle);
        tick.lineTo (9.0f, middle + 4.0f);
        tick.lineTo (15.0f, middle - 5.0f);
        g.setColour (accentYellow);
        g.strokePath (tick, juce::PathStrokeType (2.0f));
    }

    const auto textFont = font (14.0f, false);
    g.setColour (button.isEnabled() ? textWhite : textDim);
    g.setFont (textFont);
    // Text starts at 24, just past the box, and is cut to the width that is left.
    g.drawText (button.getButtonText(), juce::Rectangle<float> (24.0f, 0.0f, juce::jmax (w - 24.0f, 0.0f), h),
                juce::Justification::centredLeft, true);

    // Around the box and its text, not the whole row the toggle may span.
    if (showsFocusMark (button))
        drawFocusMark (g, { juce::jmin (w, 24.0f + textFont.getStringWidthFloat (button.getButtonText()) + 6.0f), h },
                       4.0f);
}

juce::Font LookAndFeel::getAlertWindowTitleFont() { return font (17.0f, true); }
juce::Font LookAndFeel::getAlertWindowMessageFont() { return font (14.0f, false); }
juce::Font LookAndFeel::getAlertWindowFont() { return font (14.0f, false); }

juce::Rectangle<float> LookAndFeel::sweepSegment (juce::uint32 now, int width, int height)
{
    const auto w = (float) width;
    const auto h = (float) height;
    // Fraction of the current 900 ms period times the width: at now 1350 on a 300 px bar, 1.5
    // periods gives 0.5 and a position of 150.
    const auto position = (float) std::fmod ((double) now / (double) sweepPeriodMs, 1.0) * w;
    const juce::Rectangle<float> inside (1.0f, 1.0f, juce::jmax (w - 2.0f, 0.0f), juce::jmax (h - 2.0f, 0.0f));
    // The segment ends at position, so that example spans 90 to 150; at a period's start it lies
    // left of the bar and the intersection is empty.
    const juce::Rectangle<float> segment (position - sweepLength, 1.0f, sweepLength, juce::jmax (h - 2.0f, 0.0f));
    return segment.getIntersection (inside);
}

void LookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar&, int width, int height, double progress,
                                   const juce::String& text)
{
    const auto w = (float) width;
    const auto h = (float) height;

    g.setColour (inputBackground);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);

    // Any value outside 0..1, a negative one say, draws the moving segment instead of a fill.
    if (progress >= 0.0 && progress <= 1.0)
    {
        g.setColour (accentOrange);
        // A 200 px bar at 0.5 fills 98 px from x 1; the bar at 0 fills nothing, thanks to jmax.
        g.fillRoundedRectangle (1.0f, 1.0f, juce::jmax (w * (float) progress - 2.0f, 0.0f),
                                juce::jmax (h - 2.0f, 0.0f), 3.0f);
    }
    else
    {
        // Indeterminate: the owner repaints, the position comes from the clock alone.
        const auto segment = sweepSegment (juce::Time::getMillisecondCounter(), width, height);
        if (! segment.isEmpty())
        {
            g.setColour (accentOrange.withAlpha ((juce::uint8) 0xcc));
            g.fillRoundedRectangle (segment, 3.0f);
        }
    }

    // Outline drawn after the fill so the bar's edge always shows on top of it.
    g.setColour (panelEdge);
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 4.0f, 1.0f);

    if (text.isNotEmpty())
    {
        g.setColour (textWhite);
        g.setFont (font (12.0f, false));
        g.drawText (text, 0, 0, width, height, juce::Justification::centred, true);
    }
}

void LookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Asks the editor, so a colour set on one editor wins over the default set in the constructor.
    g.setColour (editor.findColour (juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 4.0f);
}

void LookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Unlike the button marks, the yellow outline does not wait for the keyboard: a clicked field
    // shows it too. Passing true also counts focus held by the editor's children.
    g.setColour (editor.hasKeyboardFocus (true) || FocusKeeper::isHoldingFor (editor) ? accentYellow : panelEdge);
    g.drawRoundedRectangle (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f, 4.0f, 1.0f);
}

void LookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (menuBackground);
    g.setColour (panelEdge);
    g.drawRect (0, 0, width, height, 1);
}

juce::Font LookAndFeel::getPopupMenuFont() { return font (14.0f, false); }

juce::AlertWindow* LookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                   const juce::String& button1, const juce::String& button2,
                                                   const juce::String& button3, juce::MessageBoxIconType iconType,
                                                   int numButtons, juce::Component* associatedComponent)
{
    // The base class decides the buttons, their results and their keys; only the look changes.
    auto* box = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType, numButtons,
                                                   associatedComponent);
    // The box is a window of its own, so it needs the look-and-feel set on itself.
    box->setLookAndFeel (this);
    watchInputOf (*box); // until the box or this look-and-feel goes, whichever is first

    // The buttons were measured with the default look-and-feel's font; this one's is bold.
    for (auto* child : box->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            button->setSize (getTextButtonWidthToFitText (*button, getAlertWindowButtonHeight()),
                             getAlertWindowButtonHeight());
    // Lets the box and its children take the new look-and-feel and the new button sizes before it
    // is shown.
    box->sendLookAndFeelChange();
    return box;
}

} // namespace vsk::Theme
