// Calvendra: live thermal-camera viewer. Start-up, the paced frame loop and
// shutdown; each stage of a pass lives in viewer/.
#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mlx90640-driver/MLX90640_API.h"
#include "viewer/display_geometry.h"
#include "viewer/drawing_stage.h"
#include "viewer/frame_pacing.h"
#include "viewer/sensor_stage.h"
#include "viewer/thermal_image.h"
#include "viewer/view_controls.h"

namespace {

constexpr const char *window_title = "Calvendra";
constexpr int window_x = 100;
constexpr int window_y = 100;
constexpr const char *font_path = "./Source/Alibaba-PuHuiTi-Medium.ttf";
constexpr int font_points = 20;
constexpr int exit_sdl_failed = 1;
constexpr int exit_ttf_failed = 2;

SDL_Window *window = nullptr;
SDL_Renderer *renderer = nullptr;
SDL_Texture *texture = nullptr;
SDL_Texture *texture_r = nullptr;
SDL_Event event{};
view_state view;  // running, preserve_aspect, rotation
destination_rects rects{};
std::uint32_t pixels[sensor_pixel_count];
TTF_Font *font = nullptr;
// Until the renderer reports its output size, assume the window's.
int display_width = window_width;
int display_height = window_height;

std::uint16_t eeMLX90640[MLX90640_EEPROM_WORDS];
float mlx90640To[MLX90640_PIXEL_COUNT];
paramsMLX90640 mlx90640;
// Zeroed, so a pass whose first frame read fails works on defined content.
std::uint16_t frame[MLX90640_FRAME_WORDS];

// The format needs exactly one %s, which takes SDL's last error text, so call this before another
// SDL call can replace that text.
void log_sdl_failure(const char *format) {
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, format, SDL_GetError());
}

bool init_sdl() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        log_sdl_failure("SDL_Init() Failed: %s\n");
        return false;
    }
    return true;
}

// Ends the process itself with code 2, unlike init_sdl, which leaves main to return; no window or
// renderer exists yet at this point.
void init_ttf_or_exit() {
    if (TTF_Init() == -1) {
        std::printf("TTF_Init: %s\n", SDL_GetError());
        std::exit(exit_ttf_failed);
    }
}

void create_window() {
    window = SDL_CreateWindow(window_title, window_x, window_y, window_width, window_height,
                              SDL_WINDOW_OPENGL);
    if (window == nullptr) {
        log_sdl_failure("SDL_CreateWindow() Failed: %s\n");
    }
}

void create_renderer() {
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (renderer == nullptr) {
        log_sdl_failure("SDL_CreateRenderer() Failed: %s\n");
    }
}

// The pixel format has to match the words false_colour_word makes, with red in the low byte;
// another channel order would swap colours on screen.
SDL_Texture *create_texture(int access, int width, int height) {
    SDL_Texture *created =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, access, width, height);
    if (created == nullptr) {
        log_sdl_failure("SDL_CreateTexture() Failed: %s\n");
    }
    return created;
}

// The first texture is streaming, so the processor can rewrite its pixels; the second is a square
// render target, which the renderer can draw into.
void create_textures() {
    texture = create_texture(SDL_TEXTUREACCESS_STREAMING, image_width, image_height);
    texture_r = create_texture(SDL_TEXTUREACCESS_TARGET, image_height, image_height);
}

void open_font() {
    font = TTF_OpenFont(font_path, font_points);
    if (font == nullptr) {
        std::printf("TTF_OpenFont: %s\n", SDL_GetError());
    }
}

// Needs the renderer. It runs once, because the window is created without the resizable flag and
// the layout need not follow a changing size.
void compute_rects() {
    SDL_GetRendererOutputSize(renderer, &display_width, &display_height);
    rects = compute_destination_rects(display_width, display_height);
}

void renew_textures() {
    // The first pass replaces the pair made at start-up; later passes find
    // them already released at the end of the previous pass.
    if (texture != nullptr) {
        SDL_DestroyTexture(texture);
    }
    if (texture_r != nullptr) {
        SDL_DestroyTexture(texture_r);
    }
    create_textures();
}

// Reading comes first because drawing takes its temperatures from mlx90640To. The inputs are
// gathered anew in each pass, as the textures are new each time. The caller must release the
// returned captions.
pass_captions run_stages() {
    sensor_stage(frame, mlx90640, mlx90640To);
    const drawing_inputs inputs{renderer,   texture, texture_r, font,
                                mlx90640To, pixels,  view,      rects};
    return draw_thermal_image(inputs);
}

void release_pass_objects(pass_captions &captions) {
    SDL_DestroyTexture(captions.min_temp_text_texture);
    SDL_DestroyTexture(captions.max_temp_text_texture);
    SDL_DestroyTexture(texture);
    SDL_DestroyTexture(texture_r);
    // Cleared so that renew_textures does not destroy the same textures a second time on the next
    // pass.
    texture = nullptr;
    texture_r = nullptr;
    SDL_FreeSurface(captions.min_temp_text);
    SDL_FreeSurface(captions.max_temp_text);
}

// Events come first, so a change to the view shows in this same pass. A quit still finishes the
// pass, because main tests view.running only between passes. The measured span covers the sensor
// and drawing stages, not event handling or texture renewal.
void run_pass() {
    drain_events(event, view);
    renew_textures();
    const timespec start = monotonic_now();
    pass_captions captions = run_stages();
    const timespec end = monotonic_now();
    pace_frame(start, end);
    release_pass_objects(captions);
    SDL_RenderClear(renderer);
}

void shut_down() {
    // The font, SDL_ttf and the bus device are left to the end of the process.
    SDL_DestroyRenderer(renderer);
    // The renderer goes before the window it draws to, and SDL_Quit comes last because both depend
    // on the video system it shuts down.
    SDL_DestroyWindow(window);
    SDL_Quit();
}

}  // namespace

int main() {
    // SDL reads this hint when a texture is created, so it must be set before create_textures; 1
    // selects linear filtering.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
    if (!init_sdl()) {
        return exit_sdl_failed;
    }
    init_ttf_or_exit();
    create_window();
    create_renderer();
    create_textures();
    open_font();
    compute_rects();
    configure_sensor(eeMLX90640);
    sensor_setup(eeMLX90640, mlx90640);
    while (view.running) {
        run_pass();
    }
    shut_down();
    return 0;
}
