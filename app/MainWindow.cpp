#include "MainWindow.h"

#include "MainComponent.h"

namespace vsk
{

MainWindow::MainWindow (const juce::String& title, juce::Colour background, int requiredButtons)
    : juce::DocumentWindow (title, background, requiredButtons)
{
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void MainWindow::focusGained (FocusChangeType)
{
    // X hands a new window the focus only after it is mapped, later than any request its
    // content made while it was shown; JUCE then gives the focus to the window itself. Handled
    // here, at once, so keys typed right after that already reach the right field.
    if (auto* main = dynamic_cast<MainComponent*> (getContentComponent()))
        main->windowTookFocus();
}

} // namespace vsk
