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
    int sub_pages = 0;            // reads that gave a sub-page
    int invalid = 0;              // -8: invalid pixel readings
    int failed = 0;               // -1: a transfer failed
    int aux_rejected = 0;         // auxiliary sets the library kept the previous one for
    int repeated = 0;             // the same sub-page twice in a row: one was missed
    bool stalled = false;         // data-ready stayed low until the deadline
    double longest_wait_s = 0;    // longest wait for data-ready
    std::vector<double> read_ms;  // time of each frame read after data-ready
    std::vector<float> vdd, ta;   // from each accepted auxiliary set
    bool have_control = false;
    std::uint16_t control = 0;  // control register 1 as the last frame carried it
};

// Reads sub-pages for `seconds` from a started session; never longer.
LiveResult run_live(sensor::Session &session, double seconds);

// Rate, data-ready, invalid frames, failed reads, rejected auxiliary data,
// Vdd, Ta, read-time jitter, and the settings in force.
std::vector<Check> live_checks(const LiveResult &result, const paramsMLX90640 &params,
                               int refresh_code);

}  // namespace calvendra::doctor

#endif
