#include "false_colour.h"

#include <cmath>

#include "viewer/thermal_image.h"

namespace calvendra::tools {
static_assert(kViewerScale.low == vmin && kViewerScale.span == vrange,
              "the tool's default scale is the viewer's");

ColourScale auto_scale(const float *temperatures) {
    bool any = false;
    float low = 0;
    float high = 0;
    for (int i = 0; i < kPixelCount; i++) {
        const float t = temperatures[i];
        if (!std::isfinite(t)) {
            continue;
        }
        low = any ? std::fmin(low, t) : t;
        high = any ? std::fmax(high, t) : t;
        any = true;
    }
    return any ? ColourScale{low, high - low} : kViewerScale;
}

Rgb false_colour(double temperature, ColourScale scale) {
    const std::uint32_t word = false_colour_word(temperature, scale.low, scale.span);
    return Rgb{static_cast<std::uint8_t>(word & 0xff), static_cast<std::uint8_t>(word >> 8 & 0xff),
               static_cast<std::uint8_t>(word >> 16 & 0xff)};
}

std::vector<std::uint8_t> portrait_image(const float *temperatures, ColourScale scale,
                                         int upscale) {
    const int width = kImageWidth * upscale;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * kImageHeight * upscale * 3);
    for (int row = 0; row < kImageHeight * upscale; row++) {
        for (int column = 0; column < width; column++) {
            // Image column c shows sensor row 23 - c; image row r shows sensor column r.
            const int sensor_row = kSensorRows - 1 - column / upscale;
            const int sensor_column = row / upscale;
            const float t = temperatures[sensor_row * kSensorColumns + sensor_column];
            const Rgb colour = false_colour(static_cast<double>(t), scale);
            std::uint8_t *pixel = &rgb[(static_cast<std::size_t>(row) * width + column) * 3];
            pixel[0] = colour.red;
            pixel[1] = colour.green;
            pixel[2] = colour.blue;
        }
    }
    return rgb;
}

}  // namespace calvendra::tools
