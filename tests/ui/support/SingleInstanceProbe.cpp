// A launch of the application reduced to its one-instance check, so that tests can have a
// real second process (or a first one to kill) next to the test process.
//
// Usage: vsk_single_instance_probe FOLDER [RETRY_MS]
// Prints the role acquire() returned ("First", "SignalledOther", "OtherNotAnswering" or
// "Unavailable"), one line. As the first copy it then prints "heard" for every later launch
// that reaches it, and ends by itself after 30 s in case a test never ends it.

#include "SingleInstance.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

namespace
{
const char* roleName (vsk::SingleInstance::Role role)
{
    using Role = vsk::SingleInstance::Role;
    switch (role)
    {
        case Role::First: return "First";
        case Role::SignalledOther: return "SignalledOther";
        case Role::OtherNotAnswering: return "OtherNotAnswering";
        case Role::Unavailable: return "Unavailable";
    }
    return "?";
}

void say (const char* line)
{
    std::printf ("%s\n", line);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf (stderr, "usage: vsk_single_instance_probe FOLDER [RETRY_MS]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    auto timing = vsk::SingleInstance::defaultTiming;
    if (argc == 3)
        timing.retryForMs = std::atoi (argv[2]);

    vsk::SingleInstance instance (juce::File (juce::String::fromUTF8 (argv[1])), timing);
    const auto role = instance.acquire ([] { say ("heard"); });
    say (roleName (role));

    if (role == vsk::SingleInstance::Role::First)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (30000);
    return 0;
}
