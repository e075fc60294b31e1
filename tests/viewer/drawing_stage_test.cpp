// The drawing stage against SDL's software renderer on a surface: what it
// draws is read back and compared with an expected image. On a mismatch both
// images are written as BMP files into the working directory.
#include "viewer/drawing_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t rgb_mask = 0x00FFFFFF;

// Leaves the top byte 0, so these constants equal a drawn word only if its alpha is 0 or masked
// off.
std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r | g << 8 | b << 16);
}
const std::uint32_t black = rgb(0, 0, 0);
const std::uint32_t white = rgb(255, 255, 255);
const std::uint32_t blue = rgb(0, 0, 255);
const std::uint32_t green = rgb(0, 255, 0);

// An image as ABGR8888 words (red in the low byte); alpha is not compared.
struct image {
    int width;
    int height;
    std::vector<std::uint32_t> words;

    image(int w, int h, std::uint32_t fill = 0) : width(w), height(h), words(w * h, fill) {}
    // Masks the alpha away, so all comparisons through this method see colour only. Coordinates
    // are not checked and must lie inside the image.
    std::uint32_t at(int x, int y) const { return words[y * width + x] & rgb_mask; }
    void set(int x, int y, std::uint32_t word) { words[y * width + x] = word; }
    // Clips to the image, so a rectangle that hangs over the edge can be passed as it is: x -20
    // and width 240 on a 200 wide image paints columns 0 to 199.
    void fill_rect(const SDL_Rect &r, std::uint32_t word) {
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height); y++) {
            for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width); x++) {
                set(x, y, word);
            }
        }
    }
};

void save_bmp(const image &picture, const std::string &path) {
    // Works on a copy with full alpha, because expected images carry alpha 0 and could look
    // transparent in a viewer. The surface borrows this memory, so the copy must live until the
    // surface is freed.
    std::vector<std::uint32_t> opaque(picture.words);
    for (std::uint32_t &word : opaque) {
        word |= 0xFF000000;
    }
    SDL_Surface *surface =
        SDL_CreateRGBSurfaceWithFormatFrom(opaque.data(), picture.width, picture.height, 32,
                                           picture.width * 4, SDL_PIXELFORMAT_ABGR8888);
    SDL_SaveBMP(surface, path.c_str());
    SDL_FreeSurface(surface);
}

// Turns a case name into a file name: "rect 480x320 full" becomes "rect_480x320_full". The cast is
// needed because isalnum is undefined for negative char values.
std::string file_safe(std::string name) {
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// Largest difference in any one of red, green and blue: (255, 169, 0) against (250, 171, 0) gives
// 5. The bytes become int before subtracting, as an unsigned difference would wrap round instead
// of going negative.
int channel_distance(std::uint32_t a, std::uint32_t b) {
    int worst = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        worst = std::max(worst, std::abs(d));
    }
    return worst;
}

// Compares every pixel, or only the listed ones; writes both images on failure.
::testing::AssertionResult images_match(const std::string &name, const image &expected,
                                        const image &actual, int tolerance = 0,
                                        const std::vector<SDL_Point> &only = {}) {
    std::vector<SDL_Point> points = only;
    // An empty list means every pixel of the expected image. The actual image must be at least
    // that large, since its pixels are read at the same coordinates.
    if (points.empty()) {
        for (int y = 0; y < expected.height; y++) {
            for (int x = 0; x < expected.width; x++) {
                points.push_back({x, y});
            }
        }
    }
    int mismatches = 0;
    SDL_Point first{};
    for (const SDL_Point &p : points) {
        if (channel_distance(expected.at(p.x, p.y), actual.at(p.x, p.y)) > tolerance) {
            // Keeps the first mismatch in scan order for the message and counts the others.
            if (mismatches++ == 0) {
                first = p;
            }
        }
    }
    if (mismatches == 0) {
        return ::testing::AssertionSuccess();
    }
    const std::string base = file_safe(name);
    save_bmp(expected, base + "_expected.bmp");
    save_bmp(actual, base + "_actual.bmp");
    const std::uint32_t e = expected.at(first.x, first.y);
    const std::uint32_t a = actual.at(first.x, first.y);
    char words[96];
    // Both words come masked from at(), so the shift by 16 leaves only blue. The longest text,
    // with three digits everywhere, is well below the 96 bytes.
    std::snprintf(words, sizeof words, "expected rgb(%u, %u, %u), got rgb(%u, %u, %u)", e & 0xFF,
                  e >> 8 & 0xFF, e >> 16, a & 0xFF, a >> 8 & 0xFF, a >> 16);
    return ::testing::AssertionFailure()
           << name << ": " << mismatches << " pixels differ, first at (" << first.x << ", "
           << first.y << "): " << words << "; see " << base << "_expected.bmp and " << base
           << "_actual.bmp";
}

using temperatures = std::array<float, sensor_pixel_count>;

temperatures filled(float celsius) {
    temperatures t;
    t.fill(celsius);
    return t;
}

// A software renderer on a surface of the given output size, with the two
// textures made as the viewer makes them each pass.
class canvas {
  public:
    canvas(int width, int height) {
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ABGR8888);
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
        // SDL reads this hint when a texture is created, so it has to come before both textures.
        // The value 1 asks for linear filtering.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888,
                                     SDL_TEXTUREACCESS_STREAMING, 24, 32);
        // The square has room for the 24 by 32 image in each quarter turn, and the target access
        // lets the renderer draw into it.
        texture_r_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888,
                                       SDL_TEXTUREACCESS_TARGET, 32, 32);
        SDL_RenderClear(renderer_);
    }
    ~canvas() {
        // Textures go before the renderer, which would free them itself and leave these pointers
        // dangling, and the surface goes last because the renderer draws into it.
        SDL_DestroyTexture(texture_);
        SDL_DestroyTexture(texture_r_);
        SDL_DestroyRenderer(renderer_);
        SDL_FreeSurface(surface_);
    }
    // The destructor frees the SDL objects, so a copy would free them twice.
    canvas(const canvas &) = delete;
    canvas &operator=(const canvas &) = delete;

    // The surface needs no check of its own, as no renderer can be made on a null one. Tests must
    // ask this before draw, which reads the surface size without checking.
    bool ready() const {
        return renderer_ != nullptr && texture_ != nullptr && texture_r_ != nullptr;
    }

    // One drawing stage; the captions are released at once, as the pass does.
    temperature_range draw(const temperatures &t, const view_state &view, TTF_Font *font) {
        // The surface size plays the part of the window size, so the layout comes from the same
        // function the geometry test checks.
        const destination_rects rects = compute_destination_rects(surface_->w, surface_->h);
        const drawing_inputs inputs{renderer_, texture_,      texture_r_, font,
                                    t.data(),  pixels.data(), view,       rects};
        pass_captions captions = draw_thermal_image(inputs);
        // Copied out before the captions are released, so the result does not depend on them.
        const temperature_range range = captions.range;
        release_captions(captions);
        return range;
    }

    image read_back() const {
        image picture(surface_->w, surface_->h);
        // The null rectangle reads the whole output, and the pitch matches the tightly packed
        // words of the image.
        SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ABGR8888, picture.words.data(),
                             surface_->w * 4);
        return picture;
    }

    std::array<std::uint32_t, sensor_pixel_count> pixels{};

  private:
    SDL_Surface *surface_ = nullptr;
    SDL_Renderer *renderer_ = nullptr;
    SDL_Texture *texture_ = nullptr;
    SDL_Texture *texture_r_ = nullptr;
};

// Opens the caption font once for all tests of the suite. It is static because the suite-wide
// functions are, and SetUp checks it again, so a missing font file fails each test with a readable
// message.
class DrawingStage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(TTF_Init(), 0) << SDL_GetError();
        font = TTF_OpenFont(CALVENDRA_TEST_FONT, 20);
    }
    static void TearDownTestSuite() {
        // The font must be closed while SDL_ttf is still running.
        TTF_CloseFont(font);
        font = nullptr;
        TTF_Quit();
        SDL_Quit();
    }
    void SetUp() override {
        ASSERT_NE(font, nullptr) << "caption font " CALVENDRA_TEST_FONT
                                    " missing (scripts/setup "
                                    "puts it there): "
                                 << SDL_GetError();
    }
    static TTF_Font *font;
};
TTF_Font *DrawingStage::font = nullptr;

TEST_F(DrawingStage, UniformTemperatureFillsTheWindowWithItsColour) {
    struct {
        const char *name;
        float celsius;
        std::uint32_t colour;
    } const cases[] = {
        {"blue stop", 12.5f, blue},
        {"green stop", 20.0f, green},
        {"third yellow-red", 30.0f, rgb(255, 169, 0)},
        {"not a number", nan_value, black},
        {"plus infinity", inf, white},
        {"minus infinity", -inf, black},
    };
    for (const auto &c : cases) {
        // A new canvas for each case, so a stage that drew nothing could not pass on the previous
        // case's picture.
        canvas screen(240, 320);
        ASSERT_TRUE(screen.ready()) << SDL_GetError();
        // No font: the captions are left out, so the whole window is image.
        screen.draw(filled(c.celsius), view_state{}, nullptr);
        // At 240 by 320 the image covers the output exactly and no border shows. One colour stays
        // the same under filtering, so no tolerance is needed.
        EXPECT_TRUE(images_match(std::string("uniform ") + c.name, image(240, 320, c.colour),
                                 screen.read_back()));
    }
}

// Marker blocks in two opposite sensor corners: white around pixel 0 (row 0,
// column 0), blue around pixel 767 (row 23, column 31). They must land in the
// image's top right and bottom left, then turn clockwise with the rotation.
TEST_F(DrawingStage, OrientationAndEachRotation) {
    // 0 degrees comes out black, which makes both markers stand out. Six sensor pixels are 60
    // output pixels here, so each sample point lies well inside its block and away from blurred
    // edges.
    temperatures t = filled(0.0f);
    for (int row = 0; row < 6; row++) {
        for (int column = 0; column < 6; column++) {
            t[row * 32 + column] = 60.0f;
            t[(23 - row) * 32 + (31 - column)] = 12.5f;
        }
    }
    enum corner { top_left, top_right, bottom_right, bottom_left };
    // Clockwise from the top left, in the order of the enum, so that adding one to a corner's
    // index is a quarter turn.
    const SDL_Point samples[] = {{15, 15}, {224, 15}, {224, 304}, {15, 304}};
    const char *names[] = {"top left", "top right", "bottom right", "bottom left"};
    for (int rotation : {0, 90, 180, 270}) {
        canvas screen(240, 320);
        ASSERT_TRUE(screen.ready()) << SDL_GetError();
        view_state view;
        view.rotation = rotation;
        screen.draw(t, view, nullptr);
        const image actual = screen.read_back();
        // Each quarter turn clockwise moves a corner to the next one.
        const int white_corner = (top_right + rotation / 90) % 4;
        // At 90 degrees blue goes from 3 to (3 + 1) % 4 = 0, the top left, while white goes from 1
        // to 2, the bottom right.
        const int blue_corner = (bottom_left + rotation / 90) % 4;
        image expected(240, 320, black);
        for (int corner = 0; corner < 4; corner++) {
            const std::uint32_t colour = corner == white_corner  ? white
                                         : corner == blue_corner ? blue
                                                                 : black;
            // Only the centre of each square is compared. The squares make the expected picture
            // readable when it is written out after a failure.
            expected.fill_rect({samples[corner].x - 5, samples[corner].y - 5, 11, 11}, colour);
        }
        std::vector<SDL_Point> points(std::begin(samples), std::end(samples));
        // The tolerance of 2 leaves room for rounding when the image is turned and scaled.
        EXPECT_TRUE(
            images_match("rotation " + std::to_string(rotation), expected, actual, 2, points))
            << "white expected " << names[white_corner] << ", blue " << names[blue_corner];
    }
}

TEST_F(DrawingStage, ImageGoesIntoTheChosenRectangle) {
    struct {
        int width;
        int height;
        bool preserve_aspect;
        SDL_Rect image_area;
    } const cases[] = {
        {240, 320, true, {0, 0, 240, 320}},   {480, 320, true, {120, 0, 240, 320}},
        {480, 320, false, {0, 0, 480, 320}},  {320, 240, true, {76, 8, 168, 224}},
        {200, 320, true, {-20, 0, 240, 320}},
    };
    for (const auto &c : cases) {
        canvas screen(c.width, c.height);
        ASSERT_TRUE(screen.ready()) << SDL_GetError();
        view_state view;
        view.preserve_aspect = c.preserve_aspect;
        screen.draw(filled(50.0f), view, nullptr);
        // Black everywhere outside the image area, so the exact comparison also finds a rectangle
        // that is one pixel too large or in the wrong place.
        image expected(c.width, c.height, black);
        expected.fill_rect(c.image_area, white);
        EXPECT_TRUE(images_match("rect " + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) +
                                     (c.preserve_aspect ? " aspect" : " full"),
                                 expected, screen.read_back()));
    }
}

// Paints the glyph pixels of text as rendered by the caption font in blue,
// with its bottom at y 320 and its left edge at x 0 or right edge at x 240.
void paint_caption(image &expected, TTF_Font *font, const std::string &text, bool right) {
    // Solid rendering gives one palette index per pixel, 0 for the background and non-zero for the
    // glyph, without blended edges. That makes an exact comparison possible, and the check on the
    // bytes per pixel guards this reading of the data.
    SDL_Surface *glyphs = TTF_RenderUTF8_Solid(font, text.c_str(), blue_color);
    ASSERT_NE(glyphs, nullptr) << SDL_GetError();
    ASSERT_EQ(glyphs->format->BytesPerPixel, 1);
    const int left = right ? 240 - glyphs->w : 0;
    const int top = 320 - glyphs->h;
    const auto *rows = static_cast<const std::uint8_t *>(glyphs->pixels);
    for (int y = 0; y < glyphs->h; y++) {
        for (int x = 0; x < glyphs->w; x++) {
            // Rows are pitch bytes apart, which may be more than the width. A right-aligned text
            // wider than 240 would start at a negative x, and that part is left out.
            if (rows[y * glyphs->pitch + x] != 0 && left + x >= 0) {
                expected.set(left + x, top + y, blue);
            }
        }
    }
    SDL_FreeSurface(glyphs);
}

TEST_F(DrawingStage, CaptionsShowTheRangeInTheBottomCorners) {
    // Captions show whole degrees cut towards zero: -3.7 gives -3 and 25.9 gives 25. NaN does not
    // count, values beyond the int range stop at its ends, and the minimum reads 100 when no pixel
    // is below that.
    struct {
        const char *name;
        float fill;
        std::uint32_t background;
        std::vector<std::pair<int, float>> specials;  // kept away from the bottom rows
        // The degree sign is written as its two UTF-8 bytes. The C after it stands in a literal of
        // its own because it is also a hexadecimal digit and would be read as part of the escape.
        const char *min_text;
        const char *max_text;
        int output_width;
    } const cases[] = {
        {"negative minimum",
         20.0f,
         green,
         {{300, -3.7f}},
         "Min:-3\xC2\xB0"
         "C",
         "Max:20\xC2\xB0"
         "C",
         240},
        {"not a number ignored",
         20.0f,
         green,
         {{300, nan_value}, {301, 25.9f}},
         "Min:20\xC2\xB0"
         "C",
         "Max:25\xC2\xB0"
         "C",
         240},
        {"all above 100",
         150.0f,
         white,
         {},
         "Min:100\xC2\xB0"
         "C",
         "Max:150\xC2\xB0"
         "C",
         240},
        {"all at or below 0",
         -10.0f,
         black,
         {{300, 0.0f}},
         "Min:-10\xC2\xB0"
         "C",
         "Max:0\xC2\xB0"
         "C",
         240},
        {"infinite and huge saturate",
         0.0f,
         black,
         {{300, inf}, {301, -3e9f}},
         "Min:-2147483648\xC2\xB0"
         "C",
         "Max:2147483647\xC2\xB0"
         "C",
         240},
        {"wide output keeps the 240 layout",
         0.0f,
         black,
         {},
         "Min:0\xC2\xB0"
         "C",
         "Max:0\xC2\xB0"
         "C",
         480},
    };
    for (const auto &c : cases) {
        temperatures t = filled(c.fill);
        // Index 300 is sensor row 9, column 12, so it lands about 120 pixels from the top, well
        // above the caption band.
        for (const auto &special : c.specials) {
            t[special.first] = special.second;
        }
        canvas screen(c.output_width, 320);
        ASSERT_TRUE(screen.ready()) << SDL_GetError();
        screen.draw(t, view_state{}, font);
        const image actual = screen.read_back();

        // Starting from the actual picture makes everything above the band match by itself; only
        // what is painted over it below is really tested.
        image expected = actual;
        // The two bottom bands hold the background and the captions; the
        // image above them is not what this test looks at.
        const int band_top = 320 - TTF_FontHeight(font) - 4;
        // At 480 wide the image starts at (480 - 240) / 2 = 120, yet the captions keep to x 0 and
        // x 240, so the left one lies on the black border.
        const int image_left = (c.output_width - 240) / 2;
        expected.fill_rect({image_left, band_top, 240, 320 - band_top}, c.background);
        if (c.output_width > 240) {
            expected.fill_rect({0, band_top, image_left, 320 - band_top}, black);
            expected.fill_rect({image_left + 240, band_top, image_left, 320 - band_top}, black);
        }
        // The captions come after the background fills, which would otherwise cover them.
        paint_caption(expected, font, c.min_text, false);
        paint_caption(expected, font, c.max_text, true);
        EXPECT_TRUE(images_match(std::string("captions ") + c.name, expected, actual));
    }
}

// With no renderer and no textures the stage must still find the range and write the colour words,
// and skip only the SDL drawing.
TEST_F(DrawingStage, MissingSdlObjectsStillColourTheImage) {
    std::array<std::uint32_t, sensor_pixel_count> pixels{};
    temperatures t = filled(20.0f);
    t[0] = 60.0f;
    const view_state view;
    const destination_rects rects = compute_destination_rects(240, 320);
    const drawing_inputs inputs{nullptr,  nullptr,       nullptr, font,
                                t.data(), pixels.data(), view,    rects};
    pass_captions captions = draw_thermal_image(inputs);
    EXPECT_EQ(captions.range.minTemp, 20);
    EXPECT_EQ(captions.range.maxTemp, 60);
    // Sensor pixel 0 belongs in the top right corner, index 23 of the 24 wide picture, and index 0
    // comes from t[736]. The words are compared unmasked, so their alpha byte must be 0 too.
    EXPECT_EQ(pixels[23], white);
    EXPECT_EQ(pixels[0], green);
    EXPECT_EQ(captions.min_temp_text_texture, nullptr);
    // Releasing must also cope with captions that were never made.
    release_captions(captions);
}

}  // namespace
