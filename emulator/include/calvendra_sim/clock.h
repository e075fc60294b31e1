// Time for the simulated sensor: nanoseconds since the device powered up, on a
// clock the caller owns (a virtual clock in tests, the monotonic clock in the
// preload), so timed behaviour is deterministic where it must be.
#pragma once

#include <cstdint>

namespace calvendra::sim {

using Nanoseconds = std::int64_t;

constexpr Nanoseconds kNanosecondsPerSecond = 1'000'000'000;

inline double to_seconds(Nanoseconds t) {
    return static_cast<double>(t) / 1e9;
}
inline Nanoseconds from_seconds(double s) {
    return static_cast<Nanoseconds>(s * 1e9);
}

// A clock that only moves when told to.
class VirtualClock {
  public:
    Nanoseconds now() const { return now_; }
    void advance(Nanoseconds dt) { now_ += dt > 0 ? dt : 0; }
    void advance_to(Nanoseconds t) { now_ = t > now_ ? t : now_; }
    void reset() { now_ = 0; }

  private:
    Nanoseconds now_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds.
Nanoseconds monotonic_now();

}  // namespace calvendra::sim
