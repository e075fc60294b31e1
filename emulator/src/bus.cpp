/*
 * Works out how long a transfer occupies the bus, rounded up to a whole nanosecond, and reads the
 * monotonic clock in the same unit so the two add up.
 */
#include "calvendra_sim/bus.h"

#include <ctime>

namespace calvendra::sim {

Nanoseconds transfer_duration(const BusMessage *messages, std::size_t count, std::uint32_t bus_hz) {
    if (bus_hz == 0)
        return 0;
    const std::uint64_t bits = transfer_bits(messages, count);
    return static_cast<Nanoseconds>((bits * 1'000'000'000ull + bus_hz - 1) / bus_hz);
}

Nanoseconds monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanoseconds>(ts.tv_sec) * kNanosecondsPerSecond + ts.tv_nsec;
}

}  // namespace calvendra::sim
