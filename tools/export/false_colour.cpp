/*
 * Adapts the imaging library to the export tool's own scale and colour types: each function
 * converts its arguments, and the library does the colour and picture work.
 */
#include "false_colour.h"

#include "imaging/picture.h"
#include "imaging/viewer_colour.h"

namespace calvendra::tools {
// Both sides are compile-time constants, so changing only one of the two definitions stops the
// build.
static_assert(kViewerScale.low == vmin && kViewerScale.span == vrange,
              "the tool's default scale is the viewer's");

namespace {

imaging::Range as_range(ColourScale scale) {
    return imaging::Range{scale.low, scale.span};
}

}  // namespace

ColourScale auto_scale(const float *temperatures) {
    const imaging::Range range = imaging::automatic_range(temperatures, kPixelCount);
    return ColourScale{range.low, range.span};
}

Rgb false_colour(double temperature, ColourScale scale) {
    const imaging::Rgb colour = imaging::viewer_palette().colour(temperature, as_range(scale));
    return Rgb{colour.red, colour.green, colour.blue};
}

std::vector<std::uint8_t> portrait_image(const float *temperatures, ColourScale scale,
                                         int upscale) {
    imaging::PictureOptions options;
    options.scale = upscale;
    // One quarter turn swaps the sides, 32x24 to 24x32, so an upscale of 10 gives 240x320 pixels.
    options.quarter_turns = 1;
    return imaging::render(temperatures, options, as_range(scale)).rgb;
}

}  // namespace calvendra::tools
