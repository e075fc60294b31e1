/*
 * Reduces one frame to its extremes, mean, centre spot and hottest pixel in a single pass,
 * skipping values that are not finite, then reads the centre pixels separately.
 */
#include "core/frame_summary.h"

#include <cmath>

namespace calvendra::service::core {
namespace {

// Rows 11 and 12, columns 15 and 16; with 32 columns the first is pixel 11 * 32 + 15 = 367.
constexpr int kCentre[] = {11 * kColumns + 15, 11 * kColumns + 16, 12 * kColumns + 15,
                           12 * kColumns + 16};

}  // namespace

std::optional<FrameSummary> summarise(const float *temperatures) {
    int hottest = -1;
    float low = 0.0f;
    double sum = 0.0;
    int finite = 0;
    for (int i = 0; i < kPixelCount; ++i) {
        const float t = temperatures[i];
        if (!std::isfinite(t)) {
            continue;
        }
        // Strictly greater, so the lowest pixel number wins among equal maxima.
        if (hottest < 0 || t > temperatures[hottest]) {
            hottest = i;
        }
        if (finite == 0 || t < low) {
            low = t;
        }
        sum += t;
        ++finite;
    }
    if (finite == 0) {
        return std::nullopt;
    }
    double centre_sum = 0.0;
    int centre_count = 0;
    for (int i : kCentre) {
        if (std::isfinite(temperatures[i])) {
            centre_sum += temperatures[i];
            ++centre_count;
        }
    }
    const double mean = sum / finite;
    FrameSummary summary;
    summary.min_c = low;
    summary.max_c = temperatures[hottest];
    summary.mean_c = mean;
    summary.centre_c = static_cast<float>(centre_count ? centre_sum / centre_count : mean);
    // Pixel 367 gives row 367 / 32 = 11 and column 367 % 32 = 15.
    summary.hottest_row = hottest / kColumns;
    summary.hottest_column = hottest % kColumns;
    return summary;
}

}  // namespace calvendra::service::core
