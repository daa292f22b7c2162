// The tests' helper thread: a test whose own code throws while its watcher runs, or whose
// watcher throws, fails as a test instead of ending the whole program.
#include "wh_fixture.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace {

void WatcherThrows() {
    WhTest::TTestThread watcher([] { throw std::runtime_error("lost the master"); });
    watcher.Join();
}

TEST(TestThread, AnExceptionOfTheWatcherFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(WatcherThrows(), "lost the master");
}

TEST(TestThread, TheTestsOwnExceptionLeavesWhileTheWatcherStillRuns) {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    try {
        WhTest::TTestThread watcher([&] {
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ended = true;
        });
        stop = true;
        throw std::runtime_error("the rotation failed");
    } catch (const std::runtime_error&) {
    }
    // The watcher was joined on the way out, not left to end the program.
    EXPECT_TRUE(ended);
}

}  // namespace
