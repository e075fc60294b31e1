// A few seconds of sub-pages, read as the viewer reads them but with a
// deadline, so that a sensor that stops raising data-ready cannot hang it.
#ifndef CALVENDRA_TOOLS_DOCTOR_LIVE_CHECK_H
#define CALVENDRA_TOOLS_DOCTOR_LIVE_CHECK_H

#include <cstdint>
#include <vector>

#include "doctor/report.h"
#include "mlx90640-driver/MLX90640_API.h"
#include "sensor/session.h"

namespace calvendra::doctor {

struct LiveResult {
    double seconds = 0;           // time the check ran
    double requested_s = 0;       // time it was to run
    int sub_pages = 0;            // reads that gave a sub-page
    int invalid = 0;              // -8: invalid pixel readings
    int failed = 0;               // -1: a transfer failed
    int aux_rejected = 0;         // auxiliary sets the library kept the previous one for
    int repeated = 0;             // the same sub-page twice in a row: one was missed
    bool stalled = false;         // data-ready stayed low until the deadline
    double stalled_after_s = 0;   // when the wait that ended the check began
    int failures_at_end = 0;      // refused reads in a row when the check ended
    double failing_since_s = 0;   // when that run of refused reads began
    double longest_wait_s = 0;    // longest wait for data-ready
    std::vector<double> read_ms;  // time of each frame read after data-ready
    std::vector<float> vdd, ta;   // from each accepted auxiliary set
    bool have_control = false;
    std::uint16_t control = 0;  // control register 1 as the last frame carried it
};

// Refused reads in a row that end the check: the sensor stopped answering.
constexpr int kFailuresToGiveUp = 10;
// A run of refused reads this long at the end is a sensor that stopped
// answering, not a noisy bus.
constexpr int kFailuresForLost = 3;

// Reads sub-pages for `seconds` from a started session; never longer.
LiveResult run_live(sensor::Session &session, double seconds);

// What the other checks know that the live result alone does not.
struct LiveContext {
    bool clock_slow = false;  // the bus-clock check warned
    // A read of the status register after the check, as errno: 0 answers
    // again, -1 not tried.
    int answer_error_after = -1;
};

// Causes first, so that the first failure is the cause and what follows
// from it is shown as a consequence: answering, data-ready, invalid frames,
// rejected auxiliary data, failed reads, then rate, read-time jitter, Vdd,
// Ta and the settings in force.
std::vector<Check> live_checks(const LiveResult &result, const paramsMLX90640 &params,
                               int refresh_code, const LiveContext &context = {});

}  // namespace calvendra::doctor

#endif
