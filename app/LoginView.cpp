/*
 * Builds and runs the sign-in page. The constructor styles and wires the controls: Return in the
 * address moves to the password, while Return in the password and the button both call submit.
 * submit checks the fields, sets the busy state and hands the request to ctx.auth, whose callback
 * clears busy, shows the result and then either empties the password or puts the focus back on it.
 * Every asynchronous callback holds the page through a SafePointer, so it does nothing once the
 * page is gone. Layout is fixed: a centred card with rows at set offsets, and the footer along the
 * page's bottom.
 */
#include "LoginView.h"

#include "AppInfo.h"
#include "BuildConfig.h"
#include "Logo.h"
#include "Theme.h"

namespace vsk
{

namespace
{
    const juce::String webHost (BuildConfig::webHost);

    // One child placed by resized: its top as an offset from the card's top, and its height. Left
    // inset and width are the same for every row.
    struct Row
    {
        juce::Component* child;
        int offset;
        int height;
    };
} // namespace

LoginView::LoginView (AppContext& context)
    : ctx (context), logo (Logo::load (logoHeight))
{
    const auto style = [] (juce::Label& label, float size, bool bold, juce::Colour colour,
                           juce::Justification justification, const juce::String& text)
    {
        Theme::styleLabel (label, size, bold, colour);
        label.setJustificationType (justification);
        label.setText (text, juce::dontSendNotification);
    };
    style (titleLabel, 24.0f, true, Theme::textWhite, juce::Justification::centred, "VESK LICENSE MANAGER");
    style (subtitleLabel, 14.0f, false, Theme::textDim, juce::Justification::centred,
           "Log in with your " + webHost + " account");
    style (emailLabel, 13.0f, true, Theme::textWhite, juce::Justification::centredLeft, "Email");
    style (passwordLabel, 13.0f, true, Theme::textWhite, juce::Justification::centredLeft, "Password");
    style (statusLabel, 13.0f, false, Theme::error, juce::Justification::centred, {});
    statusLabel.setMinimumHorizontalScale (1.0f); // a long message wraps onto a second line, not squeezed
    style (footerLabel, 12.0f, false, Theme::textDim, juce::Justification::centred,
           juce::String (AppInfo::productName) + " " + AppInfo::version + "  -  Vesk Audio  -  " + webHost);

    Theme::styleEditor (emailEditor, "you@example.com");
    Theme::styleEditor (passwordEditor, "Password");
    passwordEditor.setPasswordCharacter ((juce::juce_wchar) 0x2022);

    loginButton.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);

    forgotLink.setButtonText ("Forgot password?");
    forgotLink.setURL (passwordResetPage()); // also its tooltip
    forgotLink.setFont (Theme::font (13.0f, false), false, juce::Justification::centred);

    emailEditor.addKeyListener (&emailReturn);
    passwordEditor.onReturnKey = [this] { submit(); };
    loginButton.onClick = [this] { submit(); };
    forgotLink.onClick = [this] { requestPasswordReset(); }; // after the link has opened the page

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &subtitleLabel, &emailLabel,
                                                                 &passwordLabel, &emailEditor, &passwordEditor,
                                                                 &rememberToggle, &loginButton, &forgotLink,
                                                                 &statusLabel, &footerLabel })
        addAndMakeVisible (child);

    // Starts the page in its idle state, with fields from the saved settings.
    reset();
}

LoginView::~LoginView() = default;

bool LoginView::ReturnMovesFocus::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Any other key is left unhandled, so the editor types it as usual.
    if (key != juce::KeyPress::returnKey)
        return false;

    next.grabKeyboardFocus();
    return true;
}

juce::URL LoginView::passwordResetPage()
{
    return juce::URL ("https://" + webHost + "/my-account/lost-password/");
}

void LoginView::reset()
{
    emailEditor.setText (ctx.settings.getLastEmail(), false);
    passwordEditor.clear();
    rememberToggle.setToggleState (ctx.settings.getRememberMe(), juce::dontSendNotification);
    statusLabel.setText ({}, juce::dontSendNotification);
    setBusy (false);
}

void LoginView::setBusy (bool isBusy)
{
    busy = isBusy;
    const std::initializer_list<juce::Component*> controls { &loginButton, &emailEditor, &passwordEditor,
                                                            &rememberToggle };
    // The one holding the focus keeps it in the window while the request runs, and gets it back.
    if (busy)
        for (auto* control : controls)
            if (control->hasKeyboardFocus (true))
                busyFocus = FocusKeeper::hold (*control);
    for (auto* control : controls)
        control->setEnabled (! busy);
    loginButton.setButtonText (busy ? "Logging in..." : "Log in");
    // std::exchange empties the ticket, so a second setBusy (false) has nothing to give back.
    if (! busy)
        FocusKeeper::giveBack (std::exchange (busyFocus, {}));
}

void LoginView::showStatus (const juce::String& text, juce::Colour colour)
{
    statusLabel.setColour (juce::Label::textColourId, colour);
    statusLabel.setText (text, juce::dontSendNotification);
}

void LoginView::submit()
{
    // Return or a click while a request runs is ignored, so only one sign-in is in flight.
    if (busy)
        return;

    const auto email = emailEditor.getText().trim();
    const auto password = passwordEditor.getText();
    // A minimal check: any '@' counts as an address. "a@" goes on to the server; "alice" is
    // stopped here.
    if (! email.containsChar ('@') || password.isEmpty())
    {
        showStatus ("Please enter your email address and password.", Theme::error);
        // With an '@' present, the missing piece can only be the password, so that field is
        // focused; otherwise the address.
        focusFieldToMend (email.containsChar ('@') ? passwordEditor : emailEditor);
        return;
    }

    setBusy (true);
    showStatus ("Contacting the VESK licensing server...", Theme::textDim);

    // The reply may arrive after the page has been deleted; the SafePointer is then null and the
    // callback returns at once.
    juce::Component::SafePointer<LoginView> page (this);
    ctx.auth.login (email, password, rememberToggle.getToggleState(), [page] (AuthManager::Result result)
    {
        if (page == nullptr)
            return;
        page->setBusy (false);
        // On success the status line is emptied; on failure it shows the message from the result
        // in the error colour.
        page->showStatus (result.ok ? juce::String() : result.message, result.ok ? Theme::ok : Theme::error);
        if (result.ok)
            page->passwordEditor.clear();
        else
            page->focusFieldToMend (page->passwordEditor);
    });
}

void LoginView::requestPasswordReset()
{
    const auto email = emailEditor.getText().trim();
    // With no address there is nothing to send; the link has already opened the reset page.
    if (email.isEmpty())
        return;

    juce::Component::SafePointer<LoginView> page (this);
    ctx.auth.requestPasswordReset (email, [page] (AuthManager::Result result)
    {
        if (page != nullptr)
            page->showStatus (result.message, result.ok ? Theme::ok : Theme::error);
    });
}

void LoginView::visibilityChanged()
{
    if (! isVisible())
        return;

    // Posted, so the focus goes where it belongs once the page is really on screen. A window
    // that is not active yet turns this away; the main window asks again when it becomes so.
    juce::Component::SafePointer<LoginView> page (this);
    juce::MessageManager::callAsync ([page]
    {
        if (page != nullptr)
            page->focusFirstField();
    });
}

void LoginView::focusFirstField()
{
    if (emailEditor.getText().isNotEmpty())
    {
        passwordEditor.grabKeyboardFocus();
        // A password still there failed while the window was in the background: typing the
        // right one replaces it.
        passwordEditor.selectAll();
    }
    else
    {
        emailEditor.grabKeyboardFocus();
    }
}

void LoginView::focusFieldToMend (juce::TextEditor& field)
{
    // Only on screen and in the active window: the busy state took the focus from the fields,
    // and a customer who turned to another application meanwhile must not have it pulled back
    // (on X, taking the focus for a window in the background activates it).
    const auto* peer = getPeer();
    // The busy state took the focus from the fields, so the focus is only taken back when the page
    // is showing and its window is active.
    if (! isShowing() || peer == nullptr || ! peer->isFocused())
        return;

    field.grabKeyboardFocus();
    field.selectAll();
}

juce::Rectangle<int> LoginView::cardBounds() const
{
    // Integer centring. A 900 by 600 page puts the card at (230, 40); on a page narrower than 440
    // pixels, x is negative.
    return { (getWidth() - cardWidth) / 2, (getHeight() - cardHeight) / 2, cardWidth, cardHeight };
}

void LoginView::paint (juce::Graphics& g)
{
    g.fillAll (Theme::background);

    const auto card = cardBounds().toFloat();
    g.setColour (Theme::cardBackground);
    g.fillRoundedRectangle (card, 10.0f);
    g.setColour (Theme::cardEdge);
    g.drawRoundedRectangle (card.reduced (0.5f), 10.0f, 1.0f);

    if (logo.isValid())
    {
        // The width keeps the logo's proportions at logoHeight. The box is centred on the card, 28
        // pixels below its top, and has the image's own proportions, so stretching does not
        // distort it.
        const auto width = (float) Logo::widthForHeight (logo, logoHeight);
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (logo, { card.getX() + (float) cardWidth / 2.0f - width / 2.0f, card.getY() + 28.0f, width,
                             (float) logoHeight },
                     juce::RectanglePlacement::stretchToFit);
    }
}

void LoginView::resized()
{
    const auto card = cardBounds();
    const Row rows[] = {
        { &titleLabel, 96, 30 },     { &subtitleLabel, 126, 22 },  { &emailLabel, 166, 18 },
        { &emailEditor, 184, 34 },   { &passwordLabel, 228, 18 },  { &passwordEditor, 246, 34 },
        { &rememberToggle, 288, 24 }, { &loginButton, 324, 38 },   { &forgotLink, 370, 22 },
        { &statusLabel, 398, 40 },
    };
    for (const auto& row : rows)
        row.child->setBounds (card.getX() + 40, card.getY() + row.offset, 360, row.height);

    // The footer is placed against the whole page, not the card, so it stays on the window's
    // bottom edge.
    footerLabel.setBounds (getLocalBounds().removeFromBottom (footerHeight));
}

} // namespace vsk
