// Google Test first, then JUCE with its X headers (for the application's own connection):
// X's macros (None among them) would break Google Test's headers.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "support/UiTestSupport.h"

#include "DesktopOpener.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so that posix_spawn hands the window manager's shell this process's own
// environment, DISPLAY included, and openbox therefore takes the same X server the tests use.
extern char** environ;

namespace vsk::test
{

// Installs the host's own look-and-feel member on itself and lets it watch this component's input,
// before the size is set; the destructor undoes both in the reverse order.
ThemedHost::ThemedHost (int width, int height)
{
    setLookAndFeel (&lookAndFeel);
    lookAndFeel.watchInputOf (*this);
    setSize (width, height);
}

// Detaches the member look-and-feel before the member itself is destroyed, so no component still
// refers to it at that point.
ThemedHost::~ThemedHost()
{
    lookAndFeel.stopWatching (*this);
    setLookAndFeel (nullptr);
}

// Fills the host with the view at the host's size at the time of the call.
void ThemedHost::hold (juce::Component& view)
{
    addAndMakeVisible (view);
    view.setBounds (getLocalBounds());
}

void ThemedHost::paint (juce::Graphics& g)
{
    g.fillAll (Theme::background);
}

OpenerStandIn::OpenerStandIn()
    : script (folder / "opener"), record (folder / "opener.calls")
{
    // Arguments end with the unit separator, runs with a line feed.
    script.replaceWithText ("#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$0.calls\"\n"
                            "printf '\\n' >> \"$0.calls\"\n",
                            false, false, "\n");
    // Without the execute bit the script could not be run through its shebang line.
    script.setExecutePermission (true);
    DesktopOpener::setProgram (script);
}

OpenerStandIn::~OpenerStandIn()
{
    DesktopOpener::setProgram ({});
}

// Rereads the whole record on each call. For example, a record holding "x", 0x1f, "y", 0x1f, a
// line feed, then "z" gives one run, {x, y}, because the unfinished "z" lies after the last line
// feed.
juce::Array<juce::StringArray> OpenerStandIn::calls() const
{
    juce::Array<juce::StringArray> runs;
    // A run still being written has no line feed yet.
    const auto complete = record.loadFileAsString().upToLastOccurrenceOf ("\n", false, false);
    for (const auto& line : juce::StringArray::fromLines (complete))
    {
        if (line.isEmpty())
            continue;
        // The quote-character set is empty, so quotes inside an argument stay literal.
        auto arguments = juce::StringArray::fromTokens (line, juce::String::charToString (0x1f), {});
        arguments.removeEmptyStrings (false); // the separator after the last argument
        runs.add (arguments);
    }
    return runs;
}

// Pumps the message loop while polling, so the code under test can launch the opener meanwhile. It
// is true once at least count runs are recorded, and false after timeoutMs.
bool OpenerStandIn::waitForCalls (int count, int timeoutMs) const
{
    return pumpUntil ([this, count] { return calls().size() >= count; }, timeoutMs);
}

// Keeps every dialog request in the order it arrives, and shows none of them; the destructor
// removes the presenter again.
BoxRecorder::BoxRecorder()
{
    Dialogs::setPresenter ([this] (Dialogs::Request request) { boxes.push_back (std::move (request)); });
}

BoxRecorder::~BoxRecorder()
{
    Dialogs::setPresenter ({});
}

juce::File snapshotFolder()
{
    return juce::File (VSK_SNAPSHOT_DIR);
}

juce::Image snapshot (juce::Component& component, const juce::String& name)
{
    auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);

    if (name.isNotEmpty())
    {
        // The name may hold subfolders, hence the parent directory is created first.
        const auto file = snapshotFolder().getChildFile (name + ".png");
        file.getParentDirectory().createDirectory();
        // JUCE's FileOutputStream appends to an existing file, so an older snapshot is deleted
        // first or the new PNG would follow it.
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
    }
    return image;
}

// Each of the four channels, alpha included, must lie within tolerance. With tolerance 40,
// (200,10,10,255) and (230,40,0,255) match; (200,10,10,255) and (200,60,10,255) do not.
bool closeColours (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs ((int) a.getRed() - (int) b.getRed()) <= tolerance
        && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance
        && std::abs ((int) a.getBlue() - (int) b.getBlue()) <= tolerance
        && std::abs ((int) a.getAlpha() - (int) b.getAlpha()) <= tolerance;
}

// Gives up after 5000 ms and returns false; the focus request is repeated on each poll until the
// peer reports focus.
bool showAsFocusedWindow (juce::Component& host)
{
    host.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    host.setVisible (true);

    // Mapping is asynchronous: ask again until the server has given the window the focus.
    return pumpUntil ([&host]
    {
        auto* peer = host.getPeer();
        if (peer == nullptr)
            return false;
        if (! peer->isFocused())
            host.toFront (true);
        return peer->isFocused();
    }, 5000);
}

// Sends the key through a separate connection with XTest, so the server delivers it as real input
// to whichever window has the focus. XSync makes sure the server has taken the events before the
// connection closes, and the pump that follows lets the application handle them. The function does
// nothing without a display.
void pressKey (unsigned long keysym, bool withShift)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;

    const auto code = XKeysymToKeycode (display, (KeySym) keysym);
    const auto shift = XKeysymToKeycode (display, XK_Shift_L);
    if (withShift)
        XTestFakeKeyEvent (display, shift, True, CurrentTime);
    XTestFakeKeyEvent (display, code, True, CurrentTime);
    XTestFakeKeyEvent (display, code, False, CurrentTime);
    if (withShift)
        XTestFakeKeyEvent (display, shift, False, CurrentTime);
    XSync (display, False);
    XCloseDisplay (display);

    pumpFor (150);
}

namespace
{
    struct Stroke
    {
        unsigned long keysym;
        bool shifted;
    };

    // Sends every stroke to the X server at once and waits until all its events wait on the
    // application's connection, so none is handled before the last has arrived.
    bool sendInOneBurst (const std::vector<Stroke>& strokes)
    {
        // The application's own connection, which is where the events must arrive.
        auto* juceDisplay = juce::XWindowSystem::getInstance()->getDisplay();
        if (juceDisplay == nullptr)
            return false;

        // Events waiting for the application: unread on its socket (32 bytes each) or read into
        // Xlib's queue already.
        const auto waiting = [juceDisplay]
        {
            auto& x = *juce::X11Symbols::getInstance();
            int bytes = 0;
            ::ioctl (x.xConnectionNumber (juceDisplay), FIONREAD, &bytes);
            return bytes / 32 + x.xEventsQueued (juceDisplay, QueuedAlready);
        };

        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return false;

        int events = 0;
        const auto shift = XKeysymToKeycode (display, XK_Shift_L);
        // Taken before sending, so that events already pending count towards the baseline and not
        // towards this burst.
        const auto before = waiting();
        for (const auto& stroke : strokes)
        {
            const auto code = XKeysymToKeycode (display, (KeySym) stroke.keysym);
            if (stroke.shifted)
                XTestFakeKeyEvent (display, shift, True, CurrentTime);
            XTestFakeKeyEvent (display, code, True, CurrentTime);
            XTestFakeKeyEvent (display, code, False, CurrentTime);
            if (stroke.shifted)
                XTestFakeKeyEvent (display, shift, False, CurrentTime);
            // A press and a release per stroke, and two more for a shifted stroke's Shift key.
            events += stroke.shifted ? 4 : 2;
        }
        XSync (display, False);
        XCloseDisplay (display);

        // For example, with 1 event already waiting and the strokes A (shifted) then b, expected
        // is 1 + 4 + 2 = 7. The loop waits for that count for at most 10 s.
        const auto expected = before + events;
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        while (waiting() < expected && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (5);
        const auto allWaiting = waiting() >= expected;

        // Pumps even after a timeout; the result only reports whether the whole burst had arrived
        // in time.
        pumpFor (150);
        return allWaiting;
    }
} // namespace

bool typeText (const juce::String& text)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;

    std::vector<Stroke> strokes;
    for (const auto character : text)
    {
        // Printable ASCII characters are their own X key symbols; the keyboard's first level
        // tells whether the key needs Shift.
        const auto keysym = (KeySym) character;
        const auto code = XKeysymToKeycode (display, keysym);
        strokes.push_back ({ (unsigned long) keysym, code != 0 && XkbKeycodeToKeysym (display, code, 0, 0) != keysym });
    }
    XCloseDisplay (display);
    return sendInOneBurst (strokes);
}

void clickOn (juce::Component& component, juce::Point<int> point)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;

    const auto onScreen = component.localPointToGlobal (point);
    // Screen -1 means the pointer's current screen; button 1 is the left button.
    XTestFakeMotionEvent (display, -1, onScreen.x, onScreen.y, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XSync (display, False);
    XCloseDisplay (display);

    pumpFor (150);
}

// Never adds Shift, so each keysym must sit on its key's first level.
bool typeInOneBurst (std::initializer_list<unsigned long> keysyms)
{
    std::vector<Stroke> strokes;
    for (const auto keysym : keysyms)
        strokes.push_back ({ keysym, false });
    return sendInOneBurst (strokes);
}

WindowManager::WindowManager()
{
    // openbox runs under a small shell that ends it when our end of the pipe closes: at the
    // destructor, or when this process dies, so no window manager outlives the test.
    int ends[2];
    // With O_CLOEXEC no spawned program inherits the write end. The read end reaches the shell as
    // its standard input through dup2, which leaves the close-on-exec flag off on descriptor 0. On
    // failure pid and lifeline are left untouched, and running is never set.
    if (::pipe2 (ends, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, ends[0], 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    // openbox reads /dev/null and not the pipe. The "read" blocks until every write end has
    // closed, then the shell kills openbox and waits for it.
    const char* script = "openbox --sm-disable </dev/null & read _; kill $!; wait $!";
    char* const argv[] = { const_cast<char*> ("sh"), const_cast<char*> ("-c"), const_cast<char*> (script), nullptr };
    pid_t child = -1;
    const auto spawned = posix_spawn (&child, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (ends[0]);
    if (spawned != 0)
    {
        ::close (ends[1]);
        return;
    }
    pid = child;
    lifeline = ends[1];

    // It has taken the screen when the root window names its check window.
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;
    const auto check = XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False);
    // Polls for up to 30 s for the root property to hold exactly one window.
    running = pumpUntil ([display, check]
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const auto status = XGetWindowProperty (display, DefaultRootWindow (display), check, 0, 1, False, XA_WINDOW,
                                                &type, &format, &items, &after, &data);
        if (data != nullptr)
            XFree (data);
        return status == Success && items == 1;
    }, 30000);
    XCloseDisplay (display);
}

WindowManager::~WindowManager()
{
    // Closing the write end ends the shell's read; waitpid then waits until the shell has killed
    // and reaped openbox.
    if (lifeline >= 0)
        ::close (lifeline);
    if (pid > 0)
    {
        int status = 0;
        ::waitpid (pid, &status, 0);
    }

    // Gone from the screen too, so the next test starts without it.
    if (auto* display = XOpenDisplay (nullptr))
    {
        const auto check = XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False);
        // Removes the property so that a later WindowManager does not see the old check window and
        // report openbox as running too early.
        XDeleteProperty (display, DefaultRootWindow (display), check);
        XCloseDisplay (display);
    }
}

// Counts only the top two rows of the area. For example, a 100-pixel-wide area drawn fully in the
// accent yellow gives 200.
int focusMarkPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getY() + 2; ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += closeColours (image.getPixelAt (x, y), Theme::accentYellow, 40) ? 1 : 0;
    return count;
}

// Returns the first modal AlertWindow in the manager's order, or nullptr when there is none.
juce::AlertWindow* topAlertWindow()
{
    auto* manager = juce::ModalComponentManager::getInstance();
    for (int i = 0; i < manager->getNumModalComponents(); ++i)
        if (auto* box = dynamic_cast<juce::AlertWindow*> (manager->getModalComponent (i)))
            return box;
    return nullptr;
}

// Matches the button text exactly, and returns nullptr when no button has it.
juce::TextButton* alertButton (juce::AlertWindow& box, const juce::String& text)
{
    for (auto* child : box.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == text)
            return button;
    return nullptr;
}

// For example, ownedProduct ("L1", "a", "", "2.0") gives the product id "com.vesk.a", one release
// "2.0", and not installed.
Catalog::Entry ownedProduct (const juce::String& licenseId, const juce::String& name, const juce::String& installed,
                             const juce::String& latest)
{
    Catalog::Entry e;
    e.license.licenseId = licenseId;
    e.license.productId = "com.vesk." + name;
    e.license.product.name = "Product " + name;
    e.manifest.valid = true;
    e.manifest.name = "Product " + name;
    e.manifest.currentVersion = latest;
    ProductVersion release;
    release.version = latest;
    e.manifest.versions.add (release);
    e.installed.installed = installed.isNotEmpty();
    e.installed.version = installed;
    return e;
}

} // namespace vsk::test
