// Where the image goes in the renderer's output.
#ifndef CALVENDRA_VIEWER_DISPLAY_GEOMETRY_H
#define CALVENDRA_VIEWER_DISPLAY_GEOMETRY_H

#include <SDL.h>

struct destination_rects {
    SDL_Rect rect_preserve_aspect;
    SDL_Rect rect_fullscreen;
};

// The aspect-preserving rectangle takes the largest whole multiple of 32 rows
// that fits the output height, 24 columns per 32 rows, centred; the width is
// not consulted, so a narrow output crops the image on both sides.
destination_rects compute_destination_rects(int display_width, int display_height);

#endif
