// The viewer's picture of a temperature frame: the viewer's own seven-stop
// false colour, on its scale or another, and the portrait turn, so an
// exported image matches the screen pixel for pixel.
#ifndef CALVENDRA_TOOLS_FALSE_COLOUR_H
#define CALVENDRA_TOOLS_FALSE_COLOUR_H

#include <cstdint>
#include <vector>

#include "grid/grid.h"

namespace calvendra::tools {

constexpr int kSensorColumns = grid::kColumns;
constexpr int kSensorRows = grid::kRows;
constexpr int kPixelCount = grid::kPixels;
// Portrait: the sensor's picture turned a quarter turn clockwise.
constexpr int kImageWidth = kSensorRows;
constexpr int kImageHeight = kSensorColumns;

// The temperatures drawn as the bottom (black) and top (white) stops.
struct ColourScale {
    float low;
    float span;  // top minus low, in float
};

// The viewer's fixed scale: 5 to 50 °C.
constexpr ColourScale kViewerScale{5.0f, 45.0f};

// Minimum to maximum of the frame's finite temperatures; the viewer's scale
// when the frame has none.
ColourScale auto_scale(const float *temperatures);

struct Rgb {
    std::uint8_t red, green, blue;
    bool operator==(const Rgb &other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
};

// The colour of a temperature in °C. Not-a-number is black; on a flat scale
// (span 0) the low end is black and anything above it white.
Rgb false_colour(double temperature, ColourScale scale);

// The 24x32 portrait image, row-major RGB, each pixel a square of `upscale`
// pixels. Sensor pixel 0 lands at the top right and pixel 767 at the bottom left.
std::vector<std::uint8_t> portrait_image(const float *temperatures, ColourScale scale, int upscale);

}  // namespace calvendra::tools

#endif
