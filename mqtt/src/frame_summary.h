// The figures of one temperature frame that the state message carries.
#pragma once

#include <optional>

namespace calvendra::mqtt {

constexpr int kColumns = 32;
constexpr int kRows = 24;
constexpr int kPixels = kColumns * kRows;

struct FrameSummary {
    float min_c;
    float max_c;
    float mean_c;
    float centre_c;      // mean of the four pixels around the centre of the picture
    int hottest_row;     // sensor row 0-23 of the maximum (the first one, by pixel number)
    int hottest_column;  // sensor column 0-31
};

// Over the finite pixels; nothing when there are none. The centre spot is
// the mean of its finite pixels, or the frame mean when all four are not.
std::optional<FrameSummary> summarise(const float *temperatures);

}  // namespace calvendra::mqtt
