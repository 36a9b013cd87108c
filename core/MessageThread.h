#pragma once

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

namespace vsk
{

// The services publish their results to the views without a lock, trusting that both sides run
// on the message thread; a method marked with VSK_ASSERT_MESSAGE_THREAD relies on that. A
// comment alone cannot hold the line, so every build but Release stops at once, naming the
// method, when one of them is called from another thread: the tests and the sanitizer builds see
// a wrong call the first time it happens instead of as a rare race. Release keeps JUCE's own
// assertion, which costs nothing there.
inline void requireMessageThread (const char* where)
{
#if VSK_CHECK_THREADS
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        std::fprintf (stderr, "%s must run on the message thread\n", where);
        std::abort();
    }
#else
    juce::ignoreUnused (where);
    JUCE_ASSERT_MESSAGE_THREAD
#endif
}

} // namespace vsk

#define VSK_ASSERT_MESSAGE_THREAD ::vsk::requireMessageThread (__func__)
