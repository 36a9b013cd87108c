/*
 * Builds the application's message boxes. info, warning and confirm each fill one Request and pass
 * it to show. If setPresenter has set a presenter, show hands the request to it; otherwise it
 * builds a JUCE alert window from the request. Whichever way the box closes, its result becomes
 * the request's single bool answer.
 */
#include "Dialogs.h"

#include "MessageThread.h"

namespace vsk
{

namespace
{
    // A function-local static, so the presenter exists on first use whatever order statics are
    // built in; it stays empty until setPresenter fills it.
    std::function<void (Dialogs::Request)>& presenter()
    {
        static std::function<void (Dialogs::Request)> instance;
        return instance;
    }

    void show (Dialogs::Request request)
    {
        // A presenter takes the whole request, answer included, and no JUCE window is made.
        if (presenter())
        {
            presenter() (std::move (request));
            return;
        }

        using Kind = Dialogs::Request::Kind;
        auto options = juce::MessageBoxOptions()
                           .withIconType (request.kind == Kind::info      ? juce::MessageBoxIconType::InfoIcon
                                          : request.kind == Kind::warning ? juce::MessageBoxIconType::WarningIcon
                                                                          : juce::MessageBoxIconType::QuestionIcon)
                           .withTitle (request.title)
                           .withMessage (request.message)
                           .withAssociatedComponent (request.parent);
        // Confirm shows its own button text first and Cancel second; info and warning show a
        // single OK.
        options = request.kind == Kind::confirm ? options.withButton (request.confirmText).withButton ("Cancel")
                                                : options.withButton ("OK");

        // JUCE gives the first of two buttons the result 1, and a single button 0.
        juce::AlertWindow::showAsync (options, [kind = request.kind, answer = std::move (request.answer)] (int result)
        {
            // An empty answer is allowed: the box then closes with no callback. Info and warning
            // always report true, and confirm reports true only for result 1.
            if (answer)
                answer (kind == Kind::confirm ? result == 1 : true);
        });
    }

    std::function<void (bool)> ignoringResult (std::function<void()> onClose)
    {
        // With no callback given, the answer stays empty, so closing the box calls nothing.
        if (! onClose)
            return {};
        return [onClose = std::move (onClose)] (bool) { onClose(); };
    }
} // namespace

void Dialogs::info (juce::Component* parent, const juce::String& title, const juce::String& message,
                    std::function<void()> onClose)
{
    VSK_ASSERT_MESSAGE_THREAD;
    show ({ Request::Kind::info, parent, title, message, {}, ignoringResult (std::move (onClose)) });
}

void Dialogs::warning (juce::Component* parent, const juce::String& title, const juce::String& message,
                       std::function<void()> onClose)
{
    VSK_ASSERT_MESSAGE_THREAD;
    show ({ Request::Kind::warning, parent, title, message, {}, ignoringResult (std::move (onClose)) });
}

void Dialogs::confirm (juce::Component* parent, const juce::String& title, const juce::String& message,
                       const juce::String& confirmText, std::function<void (bool)> onResult)
{
    VSK_ASSERT_MESSAGE_THREAD;
    show ({ Request::Kind::confirm, parent, title, message, confirmText, std::move (onResult) });
}

void Dialogs::setPresenter (std::function<void (Request)> newPresenter)
{
    // Replaces any earlier presenter; an empty function makes show build real boxes again.
    presenter() = std::move (newPresenter);
}

} // namespace vsk
