#include "BrokenPipeSignal.h"
#include "LicenseManagerApplication.h"

namespace
{
// While the program loads, before main: JUCE's start-up and everything after it may start
// threads, and a thread may write before a setting made later.
[[maybe_unused]] const bool brokenPipesIgnored = vsk::BrokenPipeSignal::ignore();
} // namespace

START_JUCE_APPLICATION (vsk::LicenseManagerApplication)
