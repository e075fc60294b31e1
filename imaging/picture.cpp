/*
 * Draws a frame of temperatures as RGB. The range is settled first, from the unturned frame unless
 * the caller supplies it; then turned_grid() rotates the values, and one of two drawing routines
 * enlarges and colours them. Because rotation comes first, both routines work in the picture's own
 * orientation. describe() puts the options into text and shares normal_turns() with the rotation,
 * so turn counts that draw alike also read alike.
 */
#include "picture.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>

namespace calvendra::imaging {
namespace {

int normal_turns(int quarter_turns) {
    // The C++ remainder keeps the dividend's sign: -1 % 4 is -1, and adding 4 before the second
    // remainder gives 3, three clockwise turns.
    return ((quarter_turns % 4) + 4) % 4;
}

void put(Picture &picture, int x, int y, Rgb colour) {
    // Widened to size_t before multiplying. In a picture 240 wide, x = 2, y = 1 starts at byte
    // (240 + 2) * 3 = 726.
    std::uint8_t *pixel = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
    pixel[0] = colour.red;
    pixel[1] = colour.green;
    pixel[2] = colour.blue;
}

// Each grid cell a scale x scale block: every temperature coloured once.
void draw_blocks(const Grid &grid, const Palette &palette, Range range, int scale,
                 Picture &picture) {
    for (int row = 0; row < grid.rows; row++) {
        for (int column = 0; column < grid.columns; column++) {
            const Rgb colour = palette.colour(static_cast<double>(grid.at(column, row)), range);
            for (int dy = 0; dy < scale; dy++) {
                for (int dx = 0; dx < scale; dx++) {
                    put(picture, column * scale + dx, row * scale + dy, colour);
                }
            }
        }
    }
}

// Where output pixel centre `i` falls in grid coordinates (cell centres at
// 0, 1, ...), clamped to the outermost centres.
double source_position(int i, int scale, int cells) {
    // The halves convert between pixel edges and centres. At scale 10, i = 0 gives -0.45, clamped
    // to 0, and i = 14 gives 0.95, just short of the second cell's centre.
    const double at = (i + 0.5) / scale - 0.5;
    return std::clamp(at, 0.0, static_cast<double>(cells - 1));
}

// Temperatures interpolated between the four surrounding cell centres, then
// coloured: the colours follow the temperatures, not the other way round.
void draw_smooth(const Grid &grid, const Palette &palette, Range range, int scale,
                 Picture &picture) {
    for (int y = 0; y < picture.height; y++) {
        const double sy = source_position(y, scale, grid.rows);
        // The position is never negative, so truncation rounds down.
        const int y0 = static_cast<int>(sy);
        // On the last centre y0 is already rows - 1; y1 then stays on the same row and fy is 0.
        const int y1 = std::min(y0 + 1, grid.rows - 1);
        const double fy = sy - y0;
        for (int x = 0; x < picture.width; x++) {
            const double sx = source_position(x, scale, grid.columns);
            const int x0 = static_cast<int>(sx);
            const int x1 = std::min(x0 + 1, grid.columns - 1);
            const double fx = sx - x0;
            // A NaN in any of the four cells makes the result NaN, even at weight 0, and so the
            // bottom colour. One NaN cell therefore spreads towards its neighbours' centres, where
            // draw_blocks would confine it to its own block.
            const double top = grid.at(x0, y0) + (grid.at(x1, y0) - double(grid.at(x0, y0))) * fx;
            const double bottom =
                grid.at(x0, y1) + (grid.at(x1, y1) - double(grid.at(x0, y1))) * fx;
            put(picture, x, y, palette.colour(top + (bottom - top) * fy, range));
        }
    }
}

}  // namespace

Range resolve_range(const RangeChoice &choice, const float *temperatures) {
    switch (choice.kind) {
        case RangeChoice::Kind::automatic:
            return automatic_range(temperatures, kPixelCount);
        case RangeChoice::Kind::manual:
            return manual_range(choice.low, choice.high);
        // Leaves the switch for the return below, which also covers a value outside the
        // enumerators.
        case RangeChoice::Kind::fixed:
            break;
    }
    return kFixedRange;
}

std::string describe(const PictureOptions &options) {
    // A float under %a takes about 16 characters, as in -0x1.fffffep+127, so two and a colon fit.
    char range[64] = "fixed";
    // Low and high go into the text only for a manual range, since the other kinds ignore them.
    if (options.range.kind == RangeChoice::Kind::automatic) {
        std::snprintf(range, sizeof range, "auto");
    } else if (options.range.kind == RangeChoice::Kind::manual) {
        // %a is exact, so two different floats never share a key.
        std::snprintf(range, sizeof range, "%a:%a", static_cast<double>(options.range.low),
                      static_cast<double>(options.range.high));
    }
    return std::string(options.palette->name()) + " " + range + " x" +
           std::to_string(options.scale) + (options.smooth ? " smooth" : " blocks") + " turn" +
           std::to_string(normal_turns(options.quarter_turns));
}

Grid turned_grid(const float *temperatures, int quarter_turns) {
    const int turns = normal_turns(quarter_turns);
    Grid grid;
    grid.columns = turns % 2 == 0 ? kSensorColumns : kSensorRows;
    grid.rows = turns % 2 == 0 ? kSensorRows : kSensorColumns;
    grid.values.resize(kPixelCount);
    for (int r = 0; r < kSensorRows; r++) {
        for (int c = 0; c < kSensorColumns; c++) {
            // Where sensor (c, r) lands after the turns, clockwise.
            int x = c;
            int y = r;
            // The sensor's top left pixel (0, 0) goes to (23, 0), the top right, after one turn,
            // and to (0, 31), the bottom left, after three.
            switch (turns) {
                case 1:
                    x = kSensorRows - 1 - r;
                    y = c;
                    break;
                case 2:
                    x = kSensorColumns - 1 - c;
                    y = kSensorRows - 1 - r;
                    break;
                case 3:
                    x = r;
                    y = kSensorColumns - 1 - c;
                    break;
                default:
                    break;
            }
            // Each sensor pixel has its own target, so the loops fill the whole grid. The row
            // stride is the turned width, not the sensor's.
            grid.values[static_cast<std::size_t>(y) * grid.columns + x] =
                temperatures[r * kSensorColumns + c];
        }
    }
    return grid;
}

Picture render(const float *temperatures, const PictureOptions &options) {
    return render(temperatures, options, resolve_range(options.range, temperatures));
}

Picture render(const float *temperatures, const PictureOptions &options, Range range) {
    // Checked only in builds without NDEBUG, so callers must keep to the limits themselves.
    assert(options.scale >= 1 && options.scale <= kMaxScale);
    const Grid grid = turned_grid(temperatures, options.quarter_turns);
    Picture picture;
    picture.width = grid.columns * options.scale;
    picture.height = grid.rows * options.scale;
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    // At scale 1 every pixel centre falls on a cell centre, (i + 0.5) / 1 - 0.5 = i, so there is
    // nothing to interpolate.
    if (options.smooth && options.scale > 1) {
        draw_smooth(grid, *options.palette, range, options.scale, picture);
    } else {
        draw_blocks(grid, *options.palette, range, options.scale, picture);
    }
    return picture;
}

}  // namespace calvendra::imaging
