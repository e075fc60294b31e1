#include "viewer_colour.h"

#include <cmath>

const float color[NUM_COLORS][3] = {
    {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 1},
};

namespace {

// One channel of the blend, every operation rounded to float on its own so
// the result does not depend on the compiler's choice of precision.
int blend_channel(float from, float to, float fractBetween) {
    const float difference = to - from;
    const float scaled = difference * fractBetween;
    const float c = scaled + from;
    return static_cast<int>(static_cast<double>(c) * 255.0);
}

}  // namespace

std::uint32_t false_colour_word(double v, float scale_min, float scale_range) {
    const double offset = v - static_cast<double>(scale_min);
    // A flat scale has no blends: only its two ends.
    if (scale_range == 0) {
        v = offset > 0 ? 1.0 : 0.0;
    } else {
        v = offset / static_cast<double>(scale_range);
    }
    int idx1 = 0;
    int idx2 = 0;
    float fractBetween = 0;
    // The stop index below is derived from v; a NaN would make it undefined.
    if (std::isnan(v) || v <= 0) {
        idx1 = idx2 = 0;
    } else if (v >= 1) {
        idx1 = idx2 = NUM_COLORS - 1;
    } else {
        v = v * (NUM_COLORS - 1);
        idx1 = static_cast<int>(std::floor(v));
        idx2 = idx1 + 1;
        fractBetween = static_cast<float>(v - idx1);
    }
    const int ir = blend_channel(color[idx1][0], color[idx2][0], fractBetween);
    const int ig = blend_channel(color[idx1][1], color[idx2][1], fractBetween);
    const int ib = blend_channel(color[idx1][2], color[idx2][2], fractBetween);
    return static_cast<std::uint32_t>(ir + ig * 256 + ib * 65536);
}
