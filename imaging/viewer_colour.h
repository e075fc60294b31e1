// The viewer's false colour: seven stops from black through blue, green,
// yellow, red and magenta to white, on its fixed 5..50 °C scale or any other.
// The viewer draws with it and the picture library builds its viewer palette
// on it, so an exported or served picture matches the screen bit for bit.
// Built with -ffp-contract=off like the library.
#ifndef CALVENDRA_IMAGING_VIEWER_COLOUR_H
#define CALVENDRA_IMAGING_VIEWER_COLOUR_H

#include <cstdint>

constexpr int NUM_COLORS = 7;
constexpr float vmin = 5.0f;
constexpr float vmax = 50.0f;
constexpr float vrange = vmax - vmin;
// Stops (red, green, blue): black, blue, green, yellow, red, magenta, white.
extern const float color[NUM_COLORS][3];

// The ABGR8888 word (red in the low byte, alpha 0) for a temperature in °C on
// the scale whose black stop is scale_min and white stop scale_min plus
// scale_range; the viewer's own scale by default. Not-a-number gives 0
// (black); on a flat scale (range 0) scale_min and below are black, anything
// above white.
std::uint32_t false_colour_word(double v, float scale_min = vmin, float scale_range = vrange);

#endif
