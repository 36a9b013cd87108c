/*
 * Tests the two things WorkerGuard::leaveBehind promises. While the only Use is parked inside
 * whileReleased, leaveBehind returns at once, and whileReleased then reports false, so the worker
 * never touches the owner again. While a Use is held outside whileReleased, leaveBehind blocks
 * until that Use ends.
 */
#include "WorkerGuard.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace vsk;

TEST (WorkerGuard, AWorkerBlockedOutsideTheGuardIsLeftBehindAtOnceAndTouchesNothingAfterwards)
{
    auto guard = std::make_shared<WorkerGuard>();
    juce::WaitableEvent promptAnswered;
    std::atomic<bool> blocked { false }, usedOwnerAfterwards { false }, finished { false };

    // The guard is captured as a shared_ptr copy, so the WorkerGuard stays alive on the worker
    // even after the test's own pointer is used to leave it behind.
    std::thread worker ([guard, &promptAnswered, &blocked, &usedOwnerAfterwards, &finished]
    {
        WorkerGuard::Use use (*guard);
        const bool ownerStillThere = use.whileReleased ([&]
        {
            blocked = true;
            promptAnswered.wait();
        });
        if (ownerStillThere)
            usedOwnerAfterwards = true;
        finished = true;
    });

    // Leaving behind only after the worker is inside whileReleased makes the timing check measure
    // the released case, not a Use that has not yet let go.
    ASSERT_TRUE (vsk::test::pumpUntil ([&] { return blocked.load(); }));
    const auto start = juce::Time::getMillisecondCounterHiRes();
    guard->leaveBehind(); // must not wait for the blocked call
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);

    promptAnswered.signal();
    worker.join();
    EXPECT_TRUE (finished);
    EXPECT_FALSE (usedOwnerAfterwards);
}

TEST (WorkerGuard, LeavingBehindWaitsForAUseInProgress)
{
    auto guard = std::make_shared<WorkerGuard>();
    std::atomic<bool> inside { false }, leftBehind { false };
    std::atomic<bool> leftBehindWhileInside { false };

    std::thread worker ([&]
    {
        WorkerGuard::Use use (*guard);
        inside = true;
        // The 300 ms sleep gives leaveBehind time to return early if it did not wait; the flag is
        // then read while the Use is still in scope.
        juce::Thread::sleep (300);
        leftBehindWhileInside = leftBehind.load();
        inside = false;
    });

    ASSERT_TRUE (vsk::test::pumpUntil ([&] { return inside.load(); }));
    guard->leaveBehind();
    leftBehind = true;
    worker.join();

    EXPECT_FALSE (leftBehindWhileInside);
}
