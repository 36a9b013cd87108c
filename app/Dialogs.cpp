#include "Dialogs.h"

namespace vsk
{

namespace
{
    void box (juce::MessageBoxIconType icon, juce::Component* parent, const juce::String& title,
              const juce::String& message, std::function<void()> onClose)
    {
        const auto options = juce::MessageBoxOptions()
                                 .withIconType (icon)
                                 .withTitle (title)
                                 .withMessage (message)
                                 .withButton ("OK")
                                 .withAssociatedComponent (parent);

        juce::AlertWindow::showAsync (options, [onClose = std::move (onClose)] (int)
        {
            if (onClose)
                onClose();
        });
    }
} // namespace

void Dialogs::info (juce::Component* parent, const juce::String& title, const juce::String& message,
                    std::function<void()> onClose)
{
    box (juce::MessageBoxIconType::InfoIcon, parent, title, message, std::move (onClose));
}

void Dialogs::warning (juce::Component* parent, const juce::String& title, const juce::String& message,
                       std::function<void()> onClose)
{
    box (juce::MessageBoxIconType::WarningIcon, parent, title, message, std::move (onClose));
}

void Dialogs::confirm (juce::Component* parent, const juce::String& title, const juce::String& message,
                       const juce::String& confirmText, std::function<void (bool)> onResult)
{
    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::QuestionIcon)
                             .withTitle (title)
                             .withMessage (message)
                             .withButton (confirmText)
                             .withButton ("Cancel")
                             .withAssociatedComponent (parent);

    // JUCE gives the first of two buttons the result 1.
    juce::AlertWindow::showAsync (options, [onResult = std::move (onResult)] (int result)
    {
        if (onResult)
            onResult (result == 1);
    });
}

} // namespace vsk
