/*
 * Makes the colour picture and the whole-degree extremes from the same temperature array,
 * independently of each other.
 */
#include "thermal_image.h"

#include <climits>
#include <cmath>

void put_pixel_false_colour(std::uint32_t *pixels, int x, int y, double v) {
    const int offset = x + y * image_width;
    pixels[offset] = false_colour_word(v, vmin, vrange);
}

void colour_portrait_image(const float *mlx90640To, std::uint32_t *pixels) {
    for (int y = 0; y < sensor_rows; y++) {
        for (int x = 0; x < sensor_columns; x++) {
            // Here y is the image column and x the image row, hence the swap below. Pixel 0 is
            // read at y = 23, x = 0 and stored at offset 23, the end of the top row.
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
        // Comparing with the truncated minimum loses nothing: once 20.7 has set it to 20, a later
        // 20.3 would give 20 too.
        if (static_cast<float>(range.minTemp) > t) {
            range.minTemp = truncate_to_int(t);
        }
        // Not an else: a first value of 25.5 sets both bounds to 25.
        if (t > static_cast<float>(range.maxTemp)) {
            range.maxTemp = truncate_to_int(t);
        }
    }
    return range;
}
