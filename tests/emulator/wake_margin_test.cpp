// The simulated bus's wait: how early it leaves its sleep, given how late the
// host has been waking.
#include <gtest/gtest.h>

#include <vector>

#include "calvendra_sim/wake_margin.h"

namespace calvendra::sim {
namespace {

constexpr Nanoseconds kUs = 1'000;

// Starts from a fresh WakeMargin and feeds it in order, so only the given history shapes the
// result.
Nanoseconds margin_after(const std::vector<Nanoseconds> &lateness) {
    WakeMargin margin;
    for (Nanoseconds late : lateness)
        margin.observe(late);
    return margin.margin();
}

TEST(WakeMargin, CoversTheLatestWakesSeen) {
    struct Case {
        const char *what;
        std::vector<Nanoseconds> lateness;
        Nanoseconds expected;
    };
    // The largest lateness counts, not the last or the mean: 340 us followed by 10 and 12 still
    // gives 340 us plus the safety. Lists of 32 fill the whole history with one value, to reach
    // the lower limit.
    const std::vector<Case> cases = {
        {"nothing seen yet", {}, WakeMargin::kInitial},
        {"one late wake among prompt ones",
         {10 * kUs, 340 * kUs, 10 * kUs, 12 * kUs},
         340 * kUs + WakeMargin::kSafety},
        {"an idle host still leaves the timer slack", std::vector<Nanoseconds>(32, 1 * kUs),
         WakeMargin::kMinimum},
        {"early returns count as on time", std::vector<Nanoseconds>(32, -5 * kUs),
         WakeMargin::kMinimum},
        {"a stalled host does not turn the wait into a long spin",
         {900'000 * kUs},
         WakeMargin::kMaximum},
    };
    for (const Case &c : cases)
        EXPECT_EQ(margin_after(c.lateness), c.expected) << c.what;
}

// The history spans 32 wakes: with 31 prompt ones after it the 700 us wake still counts, and the
// 32nd pushes it out.
TEST(WakeMargin, ForgetsALateWakeOnceEnoughPromptOnesFollow) {
    std::vector<Nanoseconds> lateness = {700 * kUs};
    lateness.insert(lateness.end(), 31, 100 * kUs);
    EXPECT_EQ(margin_after(lateness), 700 * kUs + WakeMargin::kSafety);
    lateness.push_back(100 * kUs);
    EXPECT_EQ(margin_after(lateness), 100 * kUs + WakeMargin::kSafety);
}

}  // namespace
}  // namespace calvendra::sim
