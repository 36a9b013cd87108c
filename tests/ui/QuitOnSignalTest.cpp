/*
 * Checks QuitOnSignal, which while active turns each SIGTERM or SIGINT into one callback on the
 * message thread and, once destroyed, puts back the handlers it found and drops callbacks still
 * pending. SavedDisposition sets a known handler for a test's span and restores the original after
 * it; currentHandler reads the one installed now. counting() counts calls and notes whether every
 * one ran on the message thread.
 */
#include "QuitOnSignal.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace vsk;
using namespace vsk::test;

namespace
{
// Puts back a signal's disposition when the test ends, whatever the test set meanwhile.
class SavedDisposition
{
public:
    SavedDisposition (int signalToSave, void (*handler) (int)) : signalNumber (signalToSave)
    {
        // Empty mask and zero flags; the old action goes into saved for the destructor.
        struct sigaction replacement {};
        replacement.sa_handler = handler;
        sigemptyset (&replacement.sa_mask);
        ::sigaction (signalNumber, &replacement, &saved);
    }

    ~SavedDisposition() { ::sigaction (signalNumber, &saved, nullptr); }

private:
    int signalNumber;
    struct sigaction saved {};
};

// A null new action makes sigaction only report the current one.
void (*currentHandler (int signalNumber)) (int)
{
    struct sigaction current {};
    ::sigaction (signalNumber, nullptr, &current);
    return current.sa_handler;
}

// volatile sig_atomic_t because earlierHandler writes it from inside a signal handler.
volatile std::sig_atomic_t earlierHandlerRuns = 0;
void earlierHandler (int) { earlierHandlerRuns = earlierHandlerRuns + 1; }

struct QuitOnSignalTest : testing::Test
{
    std::function<void()> counting()
    {
        return [this]
        {
            ++calls;
            onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        };
    }

    int calls = 0;
    bool onMessageThread = true;
};
} // namespace

TEST_F (QuitOnSignalTest, EverySignalCallsBackOnceOnTheMessageThread)
{
    // Whatever this test process was started with, both start at their defaults here.
    SavedDisposition term (SIGTERM, SIG_DFL), interrupt (SIGINT, SIG_DFL);

    QuitOnSignal quit (counting());
    ASSERT_TRUE (quit.isActive());
    {
        QuitOnSignal second ([] {});
        // Only one instance takes the signals at a time.
        EXPECT_FALSE (second.isActive());
    }

    std::raise (SIGTERM);
    ASSERT_TRUE (pumpUntil ([this] { return calls == 1; }));
    std::raise (SIGINT);
    std::raise (SIGTERM);
    ASSERT_TRUE (pumpUntil ([this] { return calls == 3; }));
    // No further calls arrive after the three signals.
    pumpFor (200);
    EXPECT_EQ (calls, 3);
    EXPECT_TRUE (onMessageThread);
}

TEST_F (QuitOnSignalTest, PutsBackWhatItFoundAndCallsNothingOnceGone)
{
    SavedDisposition term (SIGTERM, earlierHandler), interrupt (SIGINT, SIG_IGN);
    {
        QuitOnSignal quit (counting());
        EXPECT_TRUE (quit.isActive());
        EXPECT_EQ (currentHandler (SIGINT), SIG_IGN); // a launch that ignores Ctrl-C keeps ignoring it
        std::raise (SIGTERM);
        std::raise (SIGINT);
        // The replaced SIGTERM handler is not chained while QuitOnSignal is active.
        EXPECT_EQ (earlierHandlerRuns, 0);
    } // gone before its callback could run

    pumpFor (200);
    EXPECT_EQ (calls, 0);
    EXPECT_EQ (currentHandler (SIGTERM), &earlierHandler);
    std::raise (SIGTERM);
    EXPECT_EQ (earlierHandlerRuns, 1);
}
