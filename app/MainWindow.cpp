#include "MainWindow.h"

#include "MainComponent.h"
#include "Theme.h"

namespace vsk
{

MainWindow::MainWindow (const juce::String& title, juce::Colour background, int requiredButtons, bool addToDesktop)
    : juce::DocumentWindow (title, background, requiredButtons, addToDesktop)
{
}

std::unique_ptr<MainWindow> MainWindow::open (const juce::String& title, juce::Component* content, Shape shape)
{
    auto window = std::make_unique<MainWindow> (title, Theme::background, juce::DocumentWindow::allButtons, false);
    window->setUsingNativeTitleBar (true);
    // JUCE 7 has no public setContent (component, owned, resize): this form owns the content
    // and sizes the window to it.
    window->setContentOwned (content, true);
    window->setResizable (true, false);
    window->setResizeLimits (shape.minimumWidth, shape.minimumHeight, shape.maximumWidth, shape.maximumHeight);
    window->centreWithSize (shape.width, shape.height);
    window->addToDesktop();
    // JUCE hands the limits to the native window only when they change on a window already on
    // the desktop; set before, they must be handed over here, or the window manager never
    // learns them.
    if (auto* peer = window->getPeer())
        peer->setConstrainer (window->getConstrainer());
    window->limitsKeeper = std::make_unique<WindowLimitsKeeper> (*window);
    window->setVisible (true);
    return window;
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
