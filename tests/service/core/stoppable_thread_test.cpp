// The stop-within-a-deadline helper: a thread that heeds the request is
// joined; one stuck past the deadline is left running, and stopping returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/stoppable_thread.h"

namespace calvendra::service::core {
namespace {

using std::chrono::milliseconds;

TEST(StoppableThread, AThreadThatHeedsTheRequestIsJoined) {
    StoppableThread worker;
    std::atomic<int> turns{0};
    worker.start([&] {
        while (!worker.stopping()) {
            ++turns;
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    while (turns == 0) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(worker.stop_within(milliseconds(2000)));
    const int after = turns;
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(turns, after) << "the thread ran on after it was joined";
    EXPECT_TRUE(worker.stop_within(milliseconds(0))) << "a second stop has nothing to wait for";
}

TEST(StoppableThread, AStuckThreadIsLeftRunningAfterTheDeadline) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    StoppableThread worker;
    worker.start([release] {
        while (!*release) {  // ignores the request, as a hung transfer would
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker.stop_within(milliseconds(50)));
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, milliseconds(50));
    EXPECT_LT(waited, milliseconds(2000)) << "stopping waited far past its deadline";
    *release = true;  // lets the detached thread end before the process does
}

TEST(StoppableThread, NeverStartedStopsAtOnce) {
    StoppableThread worker;
    EXPECT_TRUE(worker.stop_within(milliseconds(0)));
}

}  // namespace
}  // namespace calvendra::service::core
