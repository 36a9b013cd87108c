#include "BrokenPipeSignal.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace vsk;
using namespace vsk::test;

// The children that JUCE starts itself, through fork and exec (the save dialog's zenity or
// kdialog, and the "which" before it), must not inherit SIGPIPE ignored, while the application
// keeps ignoring it.
TEST (BrokenPipeSignal, ChildrenThatJuceStartsGetSigpipeAtItsDefault)
{
    const ScopedIgnoredSignal putBackAfterwards (SIGPIPE);
    ASSERT_TRUE (BrokenPipeSignal::ignore());

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { "/bin/sh", "-c", printOwnIgnoredSignals }));
    const auto mask = child.readAllProcessOutput().trim();
    ASSERT_TRUE (child.waitForProcessToFinish (30000));
    ASSERT_TRUE (mask.isNotEmpty());
    EXPECT_FALSE (maskHolds (mask, SIGPIPE)) << mask;

    struct sigaction own {};
    ASSERT_EQ (::sigaction (SIGPIPE, nullptr, &own), 0);
    EXPECT_EQ (own.sa_handler, SIG_IGN);
}
