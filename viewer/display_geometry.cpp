/*
 * Computes both placements together, so that the drawing code only has to pick one.
 */
#include "display_geometry.h"

destination_rects compute_destination_rects(int display_width, int display_height) {
    // The division drops the remainder: a height of 1080 gives 33, an image of 792x1056 and 12
    // rows left above it.
    const int aspect_scale = display_height / 32;
    const int output_width = aspect_scale * 24;
    const int output_height = aspect_scale * 32;
    const int offset_left = (display_width - output_width) / 2;
    const int offset_top = (display_height - output_height) / 2;
    return destination_rects{
        SDL_Rect{offset_left, offset_top, output_width, output_height},
        SDL_Rect{0, 0, display_width, display_height},
    };
}
