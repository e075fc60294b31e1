#include "thermal_image.h"

#include <climits>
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

void put_pixel_false_colour(std::uint32_t *pixels, int x, int y, double v) {
    const int offset = x + y * image_width;
    pixels[offset] = false_colour_word(v, vmin, vrange);
}

void colour_portrait_image(const float *mlx90640To, std::uint32_t *pixels) {
    for (int y = 0; y < sensor_rows; y++) {
        for (int x = 0; x < sensor_columns; x++) {
            const float val = mlx90640To[(sensor_rows - 1 - y) * sensor_columns + x];
            put_pixel_false_colour(pixels, y, x, static_cast<double>(val));
        }
    }
}

int truncate_to_int(float t) {
    // 2^31 is exact in float; every float below it and above -2^31 - 1 converts.
    constexpr float two_to_31 = 2147483648.0f;
    if (std::isnan(t)) {
        return 0;
    }
    if (t >= two_to_31) {
        return INT_MAX;
    }
    if (t < -two_to_31) {
        return INT_MIN;
    }
    return static_cast<int>(t);
}

temperature_range find_temperature_range(const float *mlx90640To) {
    temperature_range range{100, 0};
    for (int i = 0; i < sensor_pixel_count; i++) {
        const float t = mlx90640To[i];
        if (static_cast<float>(range.minTemp) > t) {
            range.minTemp = truncate_to_int(t);
        }
        if (t > static_cast<float>(range.maxTemp)) {
            range.maxTemp = truncate_to_int(t);
        }
    }
    return range;
}
