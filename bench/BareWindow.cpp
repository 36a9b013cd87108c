// The reference the application's own window is measured against: the least a JUCE program of
// this build can do on screen. One window of the application's first size and range, made once,
// drawing one line of text on a plain fill; every mouse-wheel step repaints all of it, so the
// cost of one full repaint can be read off the main thread's CPU time. With VESK_PAINT_TRACE
// naming a file it appends "first-frame <microseconds since the epoch>" at its first paint,
// as the application does.
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdlib>

namespace
{
class BareContent : public juce::Component
{
public:
    BareContent()
    {
        setOpaque (true);
        setSize (1100, 720);
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff0f1a30));
        g.setColour (juce::Colours::white);
        g.setFont (15.0f);
        g.drawText ("A bare window", getLocalBounds().reduced (20), juce::Justification::topLeft, true);

        if (! traced)
        {
            traced = true;
            if (const auto* path = std::getenv ("VESK_PAINT_TRACE"); path != nullptr && juce::File::isAbsolutePath (path))
            {
                const auto micros = std::chrono::duration_cast<std::chrono::microseconds> (
                                        std::chrono::system_clock::now().time_since_epoch()).count();
                juce::File (path).appendText ("first-frame " + juce::String ((juce::int64) micros) + "\n", false, false, "\n");
            }
        }
    }

    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { repaint(); }

private:
    bool traced = false;
};

class BareWindow : public juce::DocumentWindow
{
public:
    BareWindow() : juce::DocumentWindow ("VSK bare window", juce::Colour (0xff0f1a30), allButtons, false)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new BareContent(), true);
        setResizable (true, false);
        setResizeLimits (900, 600, 4000, 3000);
        centreWithSize (1100, 720);
        addToDesktop();
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplicationBase::quit(); }
};

class BareApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "VSK bare window"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String&) override { window = std::make_unique<BareWindow>(); }
    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<BareWindow> window;
};
} // namespace

START_JUCE_APPLICATION (BareApplication)
