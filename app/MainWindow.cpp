#include "MainWindow.h"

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

} // namespace vsk
