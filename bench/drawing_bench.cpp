// The viewer's drawing stage with a real renderer: SDL's software renderer on
// its offscreen video driver (or dummy where offscreen is missing), a
// 240x320 window, the caption font, and temperatures of a plausible scene.
// One iteration is one pass's drawing as the viewer does it: the pass's two
// textures made anew, the stage (colours, upload, turn, scale, captions,
// present), and every object of the pass released.
#include <SDL.h>
#include <SDL_ttf.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "viewer/display_geometry.h"
#include "viewer/drawing_stage.h"
#include "viewer/thermal_image.h"
#include "viewer/view_controls.h"

namespace {

struct Screen {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    TTF_Font *font = nullptr;
    destination_rects rects{};
    bool ready = false;

    Screen() {
        const char *drivers[] = {"offscreen", "dummy"};
        for (const char *driver : drivers) {
            SDL_setenv("SDL_VIDEODRIVER", driver, 1);
            if (SDL_Init(SDL_INIT_VIDEO) == 0) {
                break;
            }
        }
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || TTF_Init() != 0) {
            std::fprintf(stderr, "drawing bench: %s\n", SDL_GetError());
            return;
        }
        window = SDL_CreateWindow("Calvendra", 0, 0, window_width, window_height, 0);
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
        font = TTF_OpenFont(CALVENDRA_BENCH_FONT, 20);
        if (renderer == nullptr || font == nullptr) {
            std::fprintf(stderr, "drawing bench: %s\n", SDL_GetError());
            return;
        }
        int width = 0;
        int height = 0;
        SDL_GetRendererOutputSize(renderer, &width, &height);
        rects = compute_destination_rects(width, height);
        ready = true;
    }
};

SDL_Texture *MakeTexture(SDL_Renderer *renderer, int access, int width, int height) {
    return SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, access, width, height);
}

void BM_DrawingPass(benchmark::State &state) {
    static Screen screen;
    if (!screen.ready) {
        state.SkipWithError("no software renderer");
        return;
    }
    // A room at 20-30 C with a hot spot, across the whole colour scale.
    static float mlx90640To[sensor_pixel_count];
    for (int p = 0; p < sensor_pixel_count; ++p) {
        mlx90640To[p] = 20.0f + static_cast<float>(p % 97) * 0.1f + (p == 300 ? 40.0f : 0.0f);
    }
    static std::uint32_t pixels[sensor_pixel_count];
    view_state view;
    view.rotation = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SDL_Texture *texture =
            MakeTexture(screen.renderer, SDL_TEXTUREACCESS_STREAMING, image_width, image_height);
        SDL_Texture *texture_r =
            MakeTexture(screen.renderer, SDL_TEXTUREACCESS_TARGET, image_height, image_height);
        const drawing_inputs in{screen.renderer, texture, texture_r, screen.font,
                                mlx90640To,      pixels,  view,      screen.rects};
        pass_captions captions = draw_thermal_image(in);
        release_captions(captions);
        SDL_DestroyTexture(texture);
        SDL_DestroyTexture(texture_r);
        SDL_RenderClear(screen.renderer);
    }
    state.SetLabel(SDL_GetCurrentVideoDriver());
}
BENCHMARK(BM_DrawingPass)->Arg(0)->Arg(90)->Unit(benchmark::kMicrosecond);

}  // namespace
