/*
 * Times a pass on the monotonic clock, which setting the system time does not move, and sleeps
 * away the rest of the frame time.
 */
#include "frame_pacing.h"

#include <cerrno>

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

std::int64_t elapsed_microseconds(const timespec &start, const timespec &end) {
    // The nanosecond part may be negative: from 1.9 s to 2.1 s it is 1000000000 - 800000000 =
    // 200000000 ns.
    const std::int64_t nanoseconds =
        (static_cast<std::int64_t>(end.tv_sec) - start.tv_sec) * 1000000000 +
        (static_cast<std::int64_t>(end.tv_nsec) - start.tv_nsec);
    return nanoseconds / 1000;
}

// A pass of 10000 µs leaves 6475 µs to sleep.
std::int64_t pacing_delay_microseconds(std::int64_t elapsed) {
    return elapsed < frame_time_microseconds ? frame_time_microseconds - elapsed : 0;
}

int sleep_resuming(std::int64_t microseconds, relative_sleep_function sleep_for) {
    timespec request{};
    request.tv_sec = static_cast<time_t>(microseconds / 1000000);
    // nanosleep rejects a tv_nsec of a full second or more, hence the split.
    request.tv_nsec = static_cast<long>(microseconds % 1000000 * 1000);
    timespec remaining{};
    while (sleep_for(&request, &remaining) != 0) {
        if (errno != EINTR) {
            return -1;
        }
        // Repeating the full request would lengthen the pass with each signal.
        request = remaining;
    }
    return 0;
}

void pace_frame(const timespec &start, const timespec &end) {
    const std::int64_t delay = pacing_delay_microseconds(elapsed_microseconds(start, end));
    if (delay > 0) {
        sleep_resuming(delay);
    }
}
