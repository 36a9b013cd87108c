#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdlib>

namespace
{
// Only a JUCE application installs X error handlers; without one, a harmless error (a focus
// request that races a window's mapping, say) would end the test binary.
int tolerateXError (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

// JUCE is initialised on the main thread before any test runs, so the main thread is the
// message thread and tests can pump it.
int main (int argc, char** argv)
{
    testing::InitGoogleMock (&argc, argv);

    // Outside scripts/with-secret-service no test may reach a keyring: a sign-in without
    // remember-me erases the stored session, and the user's own must stay untouched.
    if (std::getenv ("VSK_TEST_SECRET_SERVICE_BUS") == nullptr)
        ::setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vsk-no-session-bus", 1);

   #if VSK_HEADLESS_TESTS
    ::setenv ("DISPLAY", vsk::test::unreachableDisplay, 1);
   #endif

    XSetErrorHandler (tolerateXError);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
