#include <gmock/gmock.h>
#include <juce_events/juce_events.h>

// JUCE is initialised on the main thread before any test runs, so the main thread is the
// message thread and tests can pump it (see pumpUntil).
int main (int argc, char** argv)
{
    testing::InitGoogleMock (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
