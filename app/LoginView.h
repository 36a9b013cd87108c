#pragma once

#include "AppContext.h"
#include "FocusKeeper.h"
#include "LinkButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// The page shown while nobody is signed in: a card with the logo, the e-mail and password
// fields, "Remember me", "Log in", "Forgot password?" and a status line.
//
// It only asks: the sign-in session signs in, stores the remember-me choice and broadcasts the
// change, and the main component then swaps this page for the signed-in layout. The password
// stays in its field: it is handed to the sign-in request and to nothing else (no log, no
// clipboard), and the field is emptied after a successful sign-in.
class LoginView : public juce::Component
{
public:
    explicit LoginView (AppContext& context);
    ~LoginView() override;

    // Fields from the settings, empty password and status; called on every return to this page.
    void reset();

    void setBusy (bool isBusy);

    // Checks the fields and starts a sign-in; does nothing while one runs.
    void submit();

    // The keyboard focus goes to the field to type in first: the password, its text selected,
    // when an address is filled in already, else the address.
    void focusFirstField();

    void visibilityChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // The card in the page's coordinates; centred, so negative on a page smaller than it.
    juce::Rectangle<int> cardBounds() const;

    static juce::URL passwordResetPage();

    static constexpr int cardWidth = 440;
    static constexpr int cardHeight = 520;
    static constexpr int logoHeight = 56;
    static constexpr int footerHeight = 28;

private:
    friend struct test::ViewAccess;

    void requestPasswordReset();

    // After a refusal: the field to correct takes the keyboard focus with its text selected, so
    // that typing replaces it and Return signs in again.
    void focusFieldToMend (juce::TextEditor& field);
    void showStatus (const juce::String& text, juce::Colour colour);

    // Return moves the focus on within the key event that carries it. TextEditor::onReturnKey
    // arrives as a posted message, after every key already queued behind Return, so a quick
    // typist's password would land in the field before, in the clear.
    struct ReturnMovesFocus : juce::KeyListener
    {
        explicit ReturnMovesFocus (juce::Component& nextField) : next (nextField) {}
        bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override;

        juce::Component& next;
    };

    AppContext& ctx;
    juce::Image logo;
    juce::Label titleLabel;
    juce::Label subtitleLabel;
    juce::Label emailLabel;
    juce::Label passwordLabel;
    juce::Label statusLabel;
    ReturnMovesFocus emailReturn { passwordEditor }; // outlives emailEditor, which holds it
    juce::TextEditor emailEditor;
    juce::TextEditor passwordEditor;
    juce::ToggleButton rememberToggle { "Remember me" };
    juce::TextButton loginButton { "Log in" };
    LinkButton forgotLink;
    juce::Label footerLabel;
    bool busy = false;
    FocusKeeper::Ticket busyFocus; // the field or button that held the focus when signing in began

    JUCE_DECLARE_NON_COPYABLE (LoginView)
};

} // namespace vsk
