#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

// JUCE is initialised on the main thread before any test runs, so the main thread is the
// message thread and tests can pump it (see pumpUntil).
int main (int argc, char** argv)
{
    testing::InitGoogleMock (&argc, argv);
    ::setenv ("DISPLAY", vsk::test::unreachableDisplay, 1);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
