// The colour image: false colour on a fixed 5..50 °C scale (the function is
// the picture library's, imaging/viewer_colour.h), the portrait mapping of
// the sensor's 32x24 picture, and the whole-degree min/max search.
#ifndef CALVENDRA_VIEWER_THERMAL_IMAGE_H
#define CALVENDRA_VIEWER_THERMAL_IMAGE_H

#include <cstdint>

#include "grid/grid.h"
#include "imaging/viewer_colour.h"

constexpr int sensor_columns = calvendra::grid::kColumns;
constexpr int sensor_rows = calvendra::grid::kRows;
constexpr int sensor_pixel_count = calvendra::grid::kPixels;
// The image is the sensor's picture turned a quarter turn clockwise.
constexpr int image_width = sensor_rows;
constexpr int image_height = sensor_columns;

// Stores the colour of temperature v at image column x (0..23), row y (0..31),
// on the viewer's 5..50 °C scale.
void put_pixel_false_colour(std::uint32_t *pixels, int x, int y, double v);

// Colours all 768 temperatures into the 24x32 portrait image: sensor pixel 0
// lands at the top right, pixel 767 at the bottom left.
void colour_portrait_image(const float *mlx90640To, std::uint32_t *pixels);

struct temperature_range {
    int minTemp;
    int maxTemp;
};

// Whole degrees, truncated toward zero. minTemp starts at 100 and maxTemp at 0,
// so they never pass those bounds; not-a-number values are skipped.
temperature_range find_temperature_range(const float *mlx90640To);

// Truncates toward zero; values beyond the int range (infinities included)
// saturate instead of being undefined. Not-a-number gives 0.
int truncate_to_int(float t);

#endif
