/*
 * Draws one pass, from temperatures to the presented window. The pixels are coloured in memory,
 * uploaded, turned into an intermediate texture and stretched from there into the chosen
 * rectangle. The captions are copied after the image because later copies paint over earlier ones,
 * and the present comes last. The caption surfaces and textures outlive the pass in pass_captions
 * until release_captions frees them.
 */
#include "drawing_stage.h"

#include <cstdio>

const SDL_Color blue_color = {0, 0, 255, 0};

namespace {

// The longest caption, for -2147483648, takes 4 + 11 + 2 + 1 bytes and a terminator, 19 in all.
constexpr int text_buffer_size = 36;
constexpr int image_pitch_bytes = image_width * 4;

void upload_and_turn(const drawing_inputs &in) {
    SDL_UpdateTexture(in.texture, nullptr, in.pixels, image_pitch_bytes);
    SDL_SetRenderTarget(in.renderer, in.texture_r);
    // The null rectangles stretch the 24x32 image over the whole 32x32 target. Because the target
    // is square, a quarter turn about its centre still covers it exactly.
    SDL_RenderCopyEx(in.renderer, in.texture, nullptr, nullptr,
                     static_cast<double>(in.view.rotation), nullptr, SDL_FLIP_NONE);
    // Without this reset the scaled image and the captions would be drawn into texture_r instead
    // of the window.
    SDL_SetRenderTarget(in.renderer, nullptr);
}

void scale_to_window(const drawing_inputs &in) {
    const SDL_Rect &destination =
        in.view.preserve_aspect ? in.rects.rect_preserve_aspect : in.rects.rect_fullscreen;
    SDL_RenderCopy(in.renderer, in.texture_r, nullptr, &destination);
}

SDL_Surface *render_caption(TTF_Font *font, const char *format, int temperature) {
    // Without a font there is nothing to render; TTF would only report it.
    if (font == nullptr) {
        return nullptr;
    }
    char text_buffer[text_buffer_size];
    format_caption(text_buffer, format, temperature);
    return TTF_RenderUTF8_Solid(font, text_buffer, blue_color);
}

// The Min caption sits in the bottom-left corner of the window's area, the
// Max caption has its right edge at the window's right edge.
SDL_Rect caption_destination(const SDL_Surface *text, bool right_aligned) {
    // A Max caption 100 pixels wide starts at 240 - 100 = 140.
    const int x = right_aligned ? window_width - text->w : 0;
    return SDL_Rect{x, window_height - text->h, text->w, text->h};
}

// A caption whose surface could not be made is left out of this pass.
SDL_Texture *make_caption_texture(SDL_Renderer *renderer, SDL_Surface *text) {
    return text != nullptr ? SDL_CreateTextureFromSurface(renderer, text) : nullptr;
}

void draw_caption(SDL_Renderer *renderer, SDL_Texture *text_texture, const SDL_Surface *text,
                  bool right_aligned) {
    // Only the surface is tested, because the layout needs its width and height.
    if (text == nullptr) {
        return;
    }
    const SDL_Rect destination = caption_destination(text, right_aligned);
    SDL_RenderCopy(renderer, text_texture, nullptr, &destination);
}

}  // namespace

void format_caption(char *text_buffer, const char *format, int temperature) {
    std::snprintf(text_buffer, text_buffer_size, format, temperature);
}

pass_captions draw_thermal_image(const drawing_inputs &in) {
    pass_captions captions;
    // The range feeds the captions only; the colours stay on their fixed scale whatever the frame
    // holds.
    captions.range = find_temperature_range(in.mlx90640To);
    colour_portrait_image(in.mlx90640To, in.pixels);
    upload_and_turn(in);
    scale_to_window(in);
    captions.min_temp_text = render_caption(in.font, min_caption_format, captions.range.minTemp);
    captions.max_temp_text = render_caption(in.font, max_caption_format, captions.range.maxTemp);
    captions.min_temp_text_texture = make_caption_texture(in.renderer, captions.min_temp_text);
    captions.max_temp_text_texture = make_caption_texture(in.renderer, captions.max_temp_text);
    draw_caption(in.renderer, captions.min_temp_text_texture, captions.min_temp_text, false);
    draw_caption(in.renderer, captions.max_temp_text_texture, captions.max_temp_text, true);
    SDL_RenderPresent(in.renderer);
    return captions;
}

void release_captions(pass_captions &captions) {
    // Destroying a renderer also frees its textures, so this has to run while the renderer still
    // exists.
    SDL_DestroyTexture(captions.min_temp_text_texture);
    SDL_DestroyTexture(captions.max_temp_text_texture);
    SDL_FreeSurface(captions.min_temp_text);
    SDL_FreeSurface(captions.max_temp_text);
    // Nulling the pointers keeps a second call from freeing the same objects again; the range
    // returns to 100 and 0 as well.
    captions = pass_captions{};
}
