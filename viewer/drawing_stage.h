// The drawing stage of a pass: colour, turn, scale, caption and present.
#ifndef CALVENDRA_VIEWER_DRAWING_STAGE_H
#define CALVENDRA_VIEWER_DRAWING_STAGE_H

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>

#include "display_geometry.h"
#include "thermal_image.h"
#include "view_controls.h"

// The captions' layout rests on the window's size, not on the output size.
constexpr int window_width = 240;
constexpr int window_height = 320;

// What the stage draws with; all SDL objects may be missing (null).
struct drawing_inputs {
    SDL_Renderer *renderer;
    SDL_Texture *texture;    // 24x32 streaming image
    SDL_Texture *texture_r;  // 32x32 render target for the turned image
    TTF_Font *font;
    const float *mlx90640To;
    std::uint32_t *pixels;  // the 768-word colour image, rewritten here
    const view_state &view;
    const destination_rects &rects;
};

// What the stage leaves behind for the end of the pass. Missing objects are null.
struct pass_captions {
    temperature_range range{100, 0};
    SDL_Surface *min_temp_text = nullptr;
    SDL_Surface *max_temp_text = nullptr;
    SDL_Texture *min_temp_text_texture = nullptr;
    SDL_Texture *max_temp_text_texture = nullptr;
};

// The caption colour: pure blue.
extern const SDL_Color blue_color;

// The caption texts; the degree sign is UTF-8.
constexpr const char *min_caption_format =
    "Min:%d\xC2\xB0"
    "C";
constexpr const char *max_caption_format =
    "Max:%d\xC2\xB0"
    "C";

// Formats one caption into text_buffer, which holds 36 bytes.
void format_caption(char *text_buffer, const char *format, int temperature);

// Runs the whole stage and presents; the caller releases the captions.
pass_captions draw_thermal_image(const drawing_inputs &in);

// Releases the caption textures, then the caption surfaces, and nulls them.
void release_captions(pass_captions &captions);

#endif
