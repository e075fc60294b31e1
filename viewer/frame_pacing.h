// Pacing of one pass: from just before the sensor stage to just after the
// present takes at least frame_time.
#ifndef CALVENDRA_VIEWER_FRAME_PACING_H
#define CALVENDRA_VIEWER_FRAME_PACING_H

#include <cstdint>
#include <ctime>

constexpr std::int64_t frame_time_microseconds = 16475;

// The monotonic clock, nanosecond resolution.
timespec monotonic_now();

// (end - start) in whole microseconds, truncated toward zero.
std::int64_t elapsed_microseconds(const timespec &start, const timespec &end);

// How long to sleep after a pass that took elapsed microseconds; 0 for none.
std::int64_t pacing_delay_microseconds(std::int64_t elapsed);

// The relative sleep the pacing uses, replaceable so tests can script it.
using relative_sleep_function = int (*)(const timespec *request, timespec *remaining);

// Sleeps for the given time; a signal interrupting the sleep resumes it for
// the time left. Returns 0, or -1 when the sleep failed for another reason.
int sleep_resuming(std::int64_t microseconds, relative_sleep_function sleep_for = ::nanosleep);

// Sleeps whatever is left of frame_time after a pass from start to end.
void pace_frame(const timespec &start, const timespec &end);

#endif
