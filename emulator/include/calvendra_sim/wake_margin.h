// How early a wait on the monotonic clock must wake from its sleep to be on
// time: timed sleeps return late by the timer slack plus the host's wake-up
// latency, which on a virtual machine or a busy host runs to hundreds of
// microseconds. The margin follows the latest wakes seen, so a wait sleeps to
// just before its deadline and spins only the rest.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "calvendra_sim/clock.h"

namespace calvendra::sim {

class WakeMargin {
  public:
    static constexpr Nanoseconds kInitial = 200'000;
    static constexpr Nanoseconds kMinimum = 50'000;  // the default timer slack
    static constexpr Nanoseconds kMaximum = 2'000'000;
    static constexpr Nanoseconds kSafety = 20'000;

    WakeMargin() { recent_.fill(kInitial - kSafety); }

    // Time to leave between waking and the deadline.
    Nanoseconds margin() const {
        const Nanoseconds latest = *std::max_element(recent_.begin(), recent_.end());
        return std::clamp(latest + kSafety, kMinimum, kMaximum);
    }

    // A sleep meant to end at some moment returned `late` after it.
    void observe(Nanoseconds late) {
        recent_[next_] = std::max<Nanoseconds>(late, 0);
        next_ = (next_ + 1) % recent_.size();
    }

  private:
    std::array<Nanoseconds, 32> recent_{};
    std::size_t next_ = 0;
};

}  // namespace calvendra::sim
