#pragma once

#include "AppContext.h"
#include "Dialogs.h"
#include "Theme.h"
#include "support/FakeVendorServer.h"
#include "support/KeyringTestSupport.h"
#include "support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk::test
{

// A parent that carries the theme as the main window does, so a view inside it is drawn, and
// its message boxes are built, exactly as in the application; its clicks and keys decide
// whether focus marks show, as the main window's do.
class ThemedHost : public juce::Component
{
public:
    ThemedHost (int width, int height);
    ~ThemedHost() override;

    // Adds the view, visible, over the whole host.
    void hold (juce::Component& view);

    void paint (juce::Graphics& g) override;

    Theme::LookAndFeel lookAndFeel;
};

// Stands in for the desktop's opener (xdg-open) while it exists: every open runs a small
// script that records its arguments, one line per run, and does nothing else.
class OpenerStandIn
{
public:
    OpenerStandIn();
    ~OpenerStandIn();

    // The arguments of every run so far, oldest first.
    juce::Array<juce::StringArray> calls() const;

    // Waits until at least `count` runs have been recorded (the opener runs on its own).
    bool waitForCalls (int count, int timeoutMs = 5000) const;

private:
    TempDir folder;
    juce::File script;
    juce::File record;
};

// A home folder of its own, with the fake vendor as the API: where a view's services live.
struct FakeVendorHome
{
    TempHome home;
    FakeVendorServer server;
    ScopedEnv apiBase { "VESK_API_BASE", server.baseUrl() };
};

// One view on fresh services in a themed window. Signing in stores or erases the session in
// the keyring, so these tests run on the private test keyring only.
template <typename View, int width, int height>
class KeyringViewTest : public KeyringTest
{
protected:
    void SetUp() override
    {
        KeyringTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        context = std::make_unique<AppContext>();
        view = std::make_unique<View> (*context);
        host.hold (*view);
    }

    void TearDown() override
    {
        view.reset();
        context.reset();
        KeyringTest::TearDown();
    }

    FakeVendorHome vendor;
    FakeVendorServer& server = vendor.server;
    std::unique_ptr<AppContext> context;
    ThemedHost host { width, height };
    std::unique_ptr<View> view;
};

// Takes every message box opened while it exists, instead of showing it: tests without a
// display see what was asked and answer it themselves (`answer`).
class BoxRecorder
{
public:
    BoxRecorder();
    ~BoxRecorder();

    std::vector<Dialogs::Request> boxes;

    JUCE_DECLARE_NON_COPYABLE (BoxRecorder)
};

// The folder the views' pictures are written to (build/snapshots), for a person to look at.
juce::File snapshotFolder();

// Renders the component with its children at its current size; with a name, also writes the
// picture to snapshotFolder() as name + ".png".
juce::Image snapshot (juce::Component& component, const juce::String& name = {});

// The colours of two pixels differ by at most `tolerance` in every channel.
bool closeColours (juce::Colour a, juce::Colour b, int tolerance = 3);

// Shows the host as a real window on the X server (tests labelled gui run under Xvfb) and
// waits until it has the keyboard focus.
bool showAsFocusedWindow (juce::Component& host);

// Presses and releases one key on the X server, as a person would (XTest), with Shift held
// when asked, and lets the message loop deliver it. `keysym` is an X key symbol (XK_Tab,
// XK_Return, XK_c ...).
void pressKey (unsigned long keysym, bool withShift = false);

// Presses and releases each key in turn on the X server, all before the application reads
// any of them, as a quick typist's keys wait on a busy machine; then lets the message loop
// deliver them. False when they did not all reach the application's connection in time.
bool typeInOneBurst (std::initializer_list<unsigned long> keysyms);

// Types the text on the X server key by key as a person would (XTest), holding Shift for the
// characters that need it, all before the application reads any key; then lets the message
// loop deliver them. Printable ASCII only. False when they did not all arrive in time.
bool typeText (const juce::String& text);

// Moves the pointer over `point` of the component (in its own coordinates) and clicks the left
// button there on the X server, as a person would; then lets the message loop deliver it.
void clickOn (juce::Component& component, juce::Point<int> point);

// A window manager (openbox) on the tests' X server while it exists, as on a desktop: it
// activates a window that is mapped, and the window beneath again when a message box closes.
// It ends with this object, or with the test's process should that die first.
class WindowManager
{
public:
    WindowManager();
    ~WindowManager();

    // Whether it runs and has announced itself on the screen.
    bool isRunning() const { return running; }

private:
    int pid = -1;
    int lifeline = -1; // the keeper shell ends openbox when this pipe closes
    bool running = false;

    JUCE_DECLARE_NON_COPYABLE (WindowManager)
};

// Pixels in the top two rows of `area` that wear the focus mark's colour. Nothing else a control
// draws reaches there: the face of a button is darker, a toggle's box and a link's text lie lower.
int focusMarkPixels (const juce::Image& image, juce::Rectangle<int> area);

// The message box on top of the modal stack, if one is open.
juce::AlertWindow* topAlertWindow();

// The button of an open message box that carries this text.
juce::TextButton* alertButton (juce::AlertWindow& box, const juce::String& text);

// A product of the account as a catalogue row: licence `licenseId`, product "com.vesk." + name
// called "Product " + name, installed in `installed` (empty: not installed), and `latest` on
// offer in a loaded manifest whose one release is that version.
Catalog::Entry ownedProduct (const juce::String& licenseId, const juce::String& name, const juce::String& installed,
                             const juce::String& latest);

} // namespace vsk::test
