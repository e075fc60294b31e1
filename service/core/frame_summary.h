// The figures of one temperature frame, as /frame.json, /metrics and the MQTT
// state carry them.
#pragma once

#include <optional>

#include "core/frame_hub.h"

namespace calvendra::service::core {

struct FrameSummary {
    float min_c;
    float max_c;
    double mean_c;
    float centre_c;      // mean of the four pixels around the centre of the picture
    int hottest_row;     // sensor row 0-23 of the maximum (the first one, by pixel number)
    int hottest_column;  // sensor column 0-31
};

// Over the finite pixels; nothing when there are none. The centre spot is
// the mean of its finite pixels, or the frame mean when all four are not.
std::optional<FrameSummary> summarise(const float *temperatures);

}  // namespace calvendra::service::core
