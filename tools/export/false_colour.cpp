#include "false_colour.h"

#include <cmath>

namespace calvendra::tools {
namespace {

constexpr int kStops = 7;
// Black, blue, green, yellow, red, magenta, white.
constexpr float kStopColours[kStops][3] = {
    {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 1},
};

// Each operation rounded to float on its own, as on the screen.
std::uint8_t blend_channel(float from, float to, float fraction) {
    const float difference = to - from;
    const float scaled = difference * fraction;
    const float c = scaled + from;
    return static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(c) * 255.0));
}

}  // namespace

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
    const double offset = temperature - static_cast<double>(scale.low);
    double v = offset / static_cast<double>(scale.span);
    if (scale.span == 0) {
        v = offset > 0 ? 1.0 : 0.0;
    }
    int idx1 = 0;
    int idx2 = 0;
    float fraction = 0;
    // A NaN would make the stop index undefined; it is drawn black.
    if (std::isnan(v) || v <= 0) {
        idx1 = idx2 = 0;
    } else if (v >= 1) {
        idx1 = idx2 = kStops - 1;
    } else {
        v = v * (kStops - 1);
        idx1 = static_cast<int>(std::floor(v));
        idx2 = idx1 + 1;
        fraction = static_cast<float>(v - idx1);
    }
    return Rgb{blend_channel(kStopColours[idx1][0], kStopColours[idx2][0], fraction),
               blend_channel(kStopColours[idx1][1], kStopColours[idx2][1], fraction),
               blend_channel(kStopColours[idx1][2], kStopColours[idx2][2], fraction)};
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
