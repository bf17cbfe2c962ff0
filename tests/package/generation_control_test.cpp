/*
 * Real threads drive one RunControl from both sides: workers call checkpoint or guarded while the
 * test thread pauses, resumes or stops it. A checkpoint blocks during a pause and then tells the
 * worker whether to go on, true after resume and false after stop. Guarded actions are tied to
 * stop in both directions, since stop waits for one under way and later ones are refused. Atomics
 * carry the results, and workers are joined before the final counts are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "package/generation_control.h"

using namespace kestrelo;
using namespace std::chrono_literals;

TEST(RunControl, PauseHoldsWorkersAtCheckpointsUntilResumed)
{
    RunControl control;
    control.pause();
    std::atomic<int> passed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 5; ++i) {
        workers.emplace_back([&] {
            if (control.checkpoint()) {
                ++passed;
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passed.load(), 0);
    control.resume();
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(passed.load(), 5);
}

TEST(RunControl, StopReleasesPausedWorkersAndRefusesGuardedActions)
{
    RunControl control;
    control.pause();
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 5; ++i) {
        workers.emplace_back([&] {
            if (!control.checkpoint()) {
                ++refused;
            }
        });
    }
    std::this_thread::sleep_for(20ms);
    control.stop();
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(refused.load(), 5);
    EXPECT_TRUE(control.abortToken().aborted());
    bool ran = false;
    EXPECT_FALSE(control.guarded([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(RunControl, StopWaitsForGuardedActionsUnderWayAndNoneStartAfter)
{
    RunControl control;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> afterStop{0};
    std::atomic<bool> stopReturned{false};
    std::thread worker([&] {
        control.guarded([&] {
            inside = true;
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        // By the time this loop starts, stop has been called during the 50 ms action, so a single
        // success here would mean an action began after the stop.
        while (!stopReturned) {
            if (control.guarded([] {})) {
                ++afterStop;
            }
        }
    });
    while (!inside) {
        std::this_thread::yield();
    }
    control.stop();
    EXPECT_TRUE(finished.load());
    stopReturned = true;
    worker.join();
    EXPECT_EQ(afterStop.load(), 0);
}
