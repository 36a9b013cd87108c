#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>

using namespace vsk::test;

// Run from a desktop, by hand or by CTest, these tests still must not open windows on it, nor
// end with its X server: whatever DISPLAY they were given, the one JUCE would open is none.
TEST (Headless, NoXServerCanBeReached)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "JUCE would fall back to \":0\"";
    EXPECT_STREQ (std::getenv ("DISPLAY"), unreachableDisplay);

    auto* display = XOpenDisplay (nullptr);
    EXPECT_EQ (display, nullptr) << "reached " << XDisplayString (display);
    if (display != nullptr)
        XCloseDisplay (display);
}
