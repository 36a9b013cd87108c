#include "BrokenPipeSignal.h"
#include "DecodedArguments.h"
#include "LicenseManagerApplication.h"

namespace
{
// While the program loads, before main: JUCE's start-up and everything after it may start
// threads, and a thread may write before a setting made later.
[[maybe_unused]] const bool brokenPipesIgnored = vsk::BrokenPipeSignal::ignore();
} // namespace

JUCE_CREATE_APPLICATION_DEFINE (vsk::LicenseManagerApplication)

// START_JUCE_APPLICATION's main, but JUCE is given the arguments decoded (DecodedArguments.h).
// They stay for the whole run: JUCE keeps the pointers.
int main (int argc, char* argv[])
{
    static vsk::DecodedArguments arguments (argc, argv);
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (arguments.count(), arguments.values());
}
