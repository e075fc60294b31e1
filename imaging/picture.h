// A temperature frame drawn as an RGB picture: turned by quarter turns,
// enlarged by an integer factor (each sensor pixel a block, or the
// temperatures interpolated bilinearly between pixel centres), then coloured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid.h"

#include "palette.h"

namespace calvendra::imaging {

constexpr int kSensorColumns = grid::kColumns;
constexpr int kSensorRows = grid::kRows;
constexpr int kPixelCount = grid::kPixels;
// Larger factors are refused by whoever takes them from outside: 20 gives
// 640x480, 0.9 MB of RGB.
constexpr int kMaxScale = 20;

struct RangeChoice {
    enum class Kind { fixed, automatic, manual };
    Kind kind = Kind::fixed;
    float low = kFixedRange.low;  // manual only
    float high = kFixedRange.low + kFixedRange.span;
    bool operator==(const RangeChoice &other) const {
        return kind == other.kind && low == other.low && high == other.high;
    }
};

// The range a choice gives for a frame of kPixelCount temperatures.
Range resolve_range(const RangeChoice &choice, const float *temperatures);

struct PictureOptions {
    const Palette *palette = &default_palette();
    RangeChoice range;
    int scale = 1;          // 1..kMaxScale
    bool smooth = false;    // bilinear interpolation instead of blocks
    int quarter_turns = 0;  // clockwise from the sensor's orientation (row 0 at the top)
    bool operator==(const PictureOptions &other) const {
        return palette == other.palette && range == other.range && scale == other.scale &&
               smooth == other.smooth && quarter_turns % 4 == other.quarter_turns % 4;
    }
};

// One line naming every option, the same for equal options (a cache key).
std::string describe(const PictureOptions &options);

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row-major, 3 bytes a pixel
};

// The grid of temperatures turned `quarter_turns` clockwise: `columns` by
// `rows` afterwards (32x24, or 24x32 after an odd number of turns).
struct Grid {
    int columns = 0;
    int rows = 0;
    std::vector<float> values;  // row-major
    float at(int column, int row) const {
        return values[static_cast<std::size_t>(row) * columns + column];
    }
};
Grid turned_grid(const float *temperatures, int quarter_turns);

// Draws the kPixelCount temperatures (sensor order: row-major, 32 columns).
// The scale must be within 1..kMaxScale.
Picture render(const float *temperatures, const PictureOptions &options);
// The same on a range already worked out (options.range is not looked at).
Picture render(const float *temperatures, const PictureOptions &options, Range range);

}  // namespace calvendra::imaging
