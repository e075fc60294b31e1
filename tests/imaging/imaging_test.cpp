// The picture library: palette definitions, turns, block and smooth scaling,
// and PNG/JPEG bytes read back by the libraries' own decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "decoded_picture.h"
#include "imaging/encoding.h"
#include "imaging/palette_table.h"
#include "imaging/picture.h"
#include "png_in_two_calls.h"

namespace img = calvendra::imaging;
using calvendra::test::decode_jpeg;
using calvendra::test::decode_png;

namespace {

// Comparing colours as text makes a failed check print all three channels.
std::string show(img::Rgb c) {
    return "(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " +
           std::to_string(c.blue) + ")";
}

// Reads three bytes in the order red, green, blue, so the pointer must be at the start of a pixel.
std::string show(const std::uint8_t *p) {
    return show(img::Rgb{p[0], p[1], p[2]});
}

TEST(Palettes, TheDefinitionsAreWellFormed) {
    for (const char *name : {"viewer", "iron", "rainbow", "grey", "high-contrast"}) {
        const img::Palette *palette = img::find_palette(name);
        ASSERT_NE(palette, nullptr) << name;
        EXPECT_EQ(palette->name(), name);
    }
    // Names match exactly: a different case or an empty name finds nothing and does not fall back
    // to the default.
    EXPECT_EQ(img::find_palette("Iron"), nullptr);
    EXPECT_EQ(img::find_palette(""), nullptr);
    EXPECT_EQ(img::default_palette().name(), "viewer");
    // Comparing addresses requires one shared object, not just two equal palettes.
    EXPECT_EQ(&img::viewer_palette(), &img::default_palette());
    for (int p = 0; p < img::kPaletteCount; p++) {
        const img::PaletteDefinition &d = img::kPaletteDefinitions[p];
        // These palettes are computed by a function, so the rules for stops do not apply to them.
        if (d.viewer_function) {
            continue;
        }
        // This has to be fatal, because the checks below read the second and the second-to-last
        // stop.
        ASSERT_GE(d.stop_count, 2) << d.name;
        EXPECT_EQ(d.stops[0].at, 0.0) << d.name;
        EXPECT_EQ(d.stops[d.stop_count - 1].at, 1.0) << d.name;
        // The first and last stops must stand alone at 0 and 1, while inner stops may share a
        // position. Two stops at one position are what makes a hard edge, as in high contrast at
        // 0.2.
        EXPECT_GT(d.stops[1].at, 0.0) << d.name;
        EXPECT_LT(d.stops[d.stop_count - 2].at, 1.0) << d.name;
        for (int s = 1; s < d.stop_count; s++) {
            EXPECT_GE(d.stops[s].at, d.stops[s - 1].at) << d.name << " stop " << s;
        }
    }
}

TEST(Palettes, StopsBlendByPositionWithHalvesRoundedUp) {
    const img::Palette &grey = *img::find_palette("grey");
    const img::Palette &iron = *img::find_palette("iron");
    const img::Palette &contrast = *img::find_palette("high-contrast");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A range is a start and a span, so with this one the value is already the position in the
    // palette.
    const img::Range unit{0, 1};
    // The fixed range starts at 5 and spans 45. In the range {100, 40}, 110 lies at 0.25, and 0.25
    // * 255 = 63.75 rounds to 64. Values outside a range take the nearest end colour and NaN takes
    // the first. With a span of zero, the start value gets the first colour and anything above it
    // the last.
    const struct {
        const img::Palette &palette;
        double t;
        img::Range range;
        img::Rgb colour;
    } cases[] = {
        {grey, 5, img::kFixedRange, {0, 0, 0}},
        // 22.5 / 45 * 255 = 127.5: the half rounds up.
        {grey, 27.5, img::kFixedRange, {128, 128, 128}},
        {grey, 50, img::kFixedRange, {255, 255, 255}},
        {grey, -300, img::kFixedRange, {0, 0, 0}},
        {grey, 1e9, img::kFixedRange, {255, 255, 255}},
        {grey, nan, img::kFixedRange, {0, 0, 0}},
        {grey, 20, img::Range{20, 0}, {0, 0, 0}},
        {grey, 20.001, img::Range{20, 0}, {255, 255, 255}},
        {grey, 110, img::Range{100, 40}, {64, 64, 64}},
        // Iron's second stop is (36, 0, 110) at 0.15; half-way to it:
        {iron, 0.075, unit, {18, 0, 55}},
        {iron, 0.15, unit, {36, 0, 110}},
        // High contrast has a hard edge at 0.2: the later stop applies there.
        {contrast, 0.1999, unit, {70, 70, 255}},
        {contrast, 0.2, unit, {0, 70, 40}},
        {contrast, nan, unit, {0, 0, 60}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(show(c.palette.colour(c.t, c.range)), show(c.colour))
            << c.palette.name() << " at " << c.t;
    }
}

TEST(Range, AutomaticSkipsNonFiniteValues) {
    std::vector<float> t(img::kPixelCount, 21.0f);
    t[3] = std::numeric_limits<float>::quiet_NaN();
    t[4] = std::numeric_limits<float>::infinity();
    t[5] = -std::numeric_limits<float>::infinity();
    t[6] = 18.5f;
    t[700] = 33.25f;
    // The lowest finite value is 18.5 and the highest 33.25, so the span is 14.75. All three are
    // exact in a float, so plain equality works.
    EXPECT_EQ(img::automatic_range(t.data(), img::kPixelCount), (img::Range{18.5f, 14.75f}));
    // With no finite value left there is nothing to measure, and the fixed range is the fallback.
    std::fill(t.begin(), t.end(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(img::automatic_range(t.data(), img::kPixelCount), img::kFixedRange);
}

// Every pixel holds its own number, so where each lands can be read back.
std::vector<float> numbered_frame() {
    std::vector<float> t(img::kPixelCount);
    for (int i = 0; i < img::kPixelCount; i++) {
        // Floats hold integers of this size exactly, so the numbers can be compared and cast back
        // without loss.
        t[i] = static_cast<float>(i);
    }
    return t;
}

TEST(Turns, EachQuarterTurnIsClockwise) {
    const auto t = numbered_frame();
    // Pixel 0 is sensor row 0, column 0; 31 ends row 0; 736 starts row 23.
    const struct {
        int turns;
        int columns, rows;
        float top_left, top_right, bottom_left, bottom_right;
    } cases[] = {
        {0, 32, 24, 0, 31, 736, 767}, {1, 24, 32, 736, 0, 767, 31}, {2, 32, 24, 767, 736, 31, 0},
        {3, 24, 32, 31, 767, 0, 736}, {4, 32, 24, 0, 31, 736, 767}, {-1, 24, 32, 31, 767, 0, 736},
        {5, 24, 32, 736, 0, 767, 31},
    };
    // After one clockwise turn the bottom left corner, 736, is at the top left, and the grid is 24
    // wide and 32 high. Turns count modulo four, also below zero: 4 equals 0, 5 equals 1 and -1
    // equals 3. A plain C++ remainder would leave -1 as it is.
    for (const auto &c : cases) {
        const img::Grid grid = img::turned_grid(t.data(), c.turns);
        ASSERT_EQ(grid.columns, c.columns) << c.turns;
        ASSERT_EQ(grid.rows, c.rows) << c.turns;
        EXPECT_EQ(grid.at(0, 0), c.top_left) << c.turns;
        EXPECT_EQ(grid.at(c.columns - 1, 0), c.top_right) << c.turns;
        EXPECT_EQ(grid.at(0, c.rows - 1), c.bottom_left) << c.turns;
        EXPECT_EQ(grid.at(c.columns - 1, c.rows - 1), c.bottom_right) << c.turns;
    }
    // A turn moves every value, never duplicates one.
    const img::Grid grid = img::turned_grid(t.data(), 1);
    // The corners alone would not show a mistake inside the grid. Here each of the 768 numbers
    // must turn up exactly once.
    std::vector<int> seen(img::kPixelCount, 0);
    for (float v : grid.values) {
        ++seen[static_cast<int>(v)];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), img::kPixelCount);
}

TEST(Scaling, BlocksRepeatEachPixelsColour) {
    const auto t = numbered_frame();
    img::PictureOptions options;
    options.palette = img::find_palette("grey");
    // The range spans all pixel numbers, so the greys run from black at pixel 0 to white at pixel
    // 767.
    options.range = {img::RangeChoice::Kind::manual, 0, 767};
    options.scale = 3;
    options.quarter_turns = 2;
    const img::Picture picture = img::render(t.data(), options);
    ASSERT_EQ(picture.width, 96);
    ASSERT_EQ(picture.height, 72);
    // The expected colours come from turned_grid() and colour(), which have their own tests, so a
    // failure here points to the block scaling or to how render() combines the steps.
    const img::Grid grid = img::turned_grid(t.data(), 2);
    const img::Range range{0, 767};
    // The steps 5 and 7 are not multiples of the scale 3, so the samples fall on every position
    // within a block, including its edges.
    for (int y = 0; y < picture.height; y += 5) {
        for (int x = 0; x < picture.width; x += 7) {
            const auto *p = &picture.rgb[(static_cast<std::size_t>(y) * 96 + x) * 3];
            // Integer division maps three picture pixels to one cell: x = 6, 7 and 8 all read
            // column 2.
            const img::Rgb want = options.palette->colour(grid.at(x / 3, y / 3), range);
            ASSERT_EQ(show(p), show(want)) << x << "," << y;
        }
    }
}

TEST(Scaling, SmoothInterpolatesTemperaturesBetweenPixelCentres) {
    // Affine in column and row: bilinear interpolation reproduces it exactly
    // between the outermost centres, and holds the edge value beyond them.
    std::vector<float> t(img::kPixelCount);
    for (int r = 0; r < img::kSensorRows; r++) {
        for (int c = 0; c < img::kSensorColumns; c++) {
            // The largest value is 31 + 2 * 23 = 77, which is why the range and the expected grey
            // below use 77.
            t[r * img::kSensorColumns + c] = static_cast<float>(c + 2 * r);
        }
    }
    const int scale = 4;
    img::PictureOptions options;
    options.palette = img::find_palette("grey");
    options.range = {img::RangeChoice::Kind::manual, 0, 77};
    options.scale = scale;
    options.smooth = true;
    const img::Picture picture = img::render(t.data(), options);
    ASSERT_EQ(picture.width, 128);
    ASSERT_EQ(picture.height, 96);
    for (int y = 0; y < picture.height; y++) {
        for (int x = 0; x < picture.width; x++) {
            // Converts the centre of a picture pixel to sensor columns, where whole numbers are
            // cell centres. At scale 4, x = 2 gives 2.5 / 4 - 0.5 = 0.125, while x = 0 gives
            // -0.375 and is held at 0.
            const double c = std::clamp((x + 0.5) / scale - 0.5, 0.0, 31.0);
            const double r = std::clamp((y + 0.5) / scale - 0.5, 0.0, 23.0);
            const double grey = 255.0 * (c + 2 * r) / 77.0;
            // One channel is enough, as red, green and blue are equal in the grey palette.
            const int got = picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
            // One grey level of tolerance leaves room for rounding to whole numbers.
            ASSERT_LE(std::abs(got - grey), 1.0) << x << "," << y;
        }
    }
}

TEST(Scaling, SmoothAroundAMissingPixelStaysDrawable) {
    std::vector<float> t(img::kPixelCount, 30.0f);
    // Two neighbours in row 3, columns 4 and 5, so interpolation meets NaN and infinity next to
    // each other as well as next to normal values.
    t[100] = std::numeric_limits<float>::quiet_NaN();
    t[101] = std::numeric_limits<float>::infinity();
    img::PictureOptions options;
    options.scale = img::kMaxScale;
    options.smooth = true;
    // The finite values are all 30, so the automatic range also has a span of zero here.
    options.range.kind = img::RangeChoice::Kind::automatic;
    const img::Picture picture = img::render(t.data(), options);
    // Only the size is checked: rendering has to finish with a full buffer, whatever colour the
    // missing pixels get.
    EXPECT_EQ(picture.rgb.size(), 32u * 24 * 3 * img::kMaxScale * img::kMaxScale);
}

TEST(Options, EveryDifferenceGivesADifferentKey) {
    img::PictureOptions base;
    // Entry 0 stays at the defaults. With the one added below there are eight variants, and each
    // of the 28 pairs must have different keys.
    std::vector<img::PictureOptions> variants(7, base);
    variants[1].palette = img::find_palette("iron");
    variants[2].range.kind = img::RangeChoice::Kind::automatic;
    variants[3].range = {img::RangeChoice::Kind::manual, 10, 30};
    // The next float above 30 differs from variant 3 only in its last bit, so a key that rounds
    // its numbers would make the two equal.
    variants[4].range = {img::RangeChoice::Kind::manual, 10, std::nextafter(30.0f, 31.0f)};
    variants[5].scale = 2;
    variants[6].smooth = true;
    variants.push_back(base);
    variants.back().quarter_turns = 3;
    for (std::size_t i = 0; i < variants.size(); i++) {
        for (std::size_t j = i + 1; j < variants.size(); j++) {
            EXPECT_NE(img::describe(variants[i]), img::describe(variants[j])) << i << " " << j;
        }
    }
    img::PictureOptions turned = base;
    // Four quarter turns give the same picture as none, so both must share one key.
    turned.quarter_turns = 4;
    EXPECT_EQ(img::describe(turned), img::describe(base));
}

// A frame at 20 with one warm pixel in each of two opposite corners. The single turn puts pixel 0
// at the top right and pixel 767 at the bottom left, so a mirrored or unturned result shows. The
// picture is 24 * scale wide and 32 * scale high.
img::Picture corner_picture(int scale) {
    std::vector<float> t(img::kPixelCount, 20.0f);
    t[0] = 35.0f;
    t[767] = 50.0f;
    img::PictureOptions options;
    options.scale = scale;
    options.quarter_turns = 1;
    return img::render(t.data(), options);
}

TEST(Encoding, PngDecodesToTheSamePixels) {
    const img::Picture picture = corner_picture(10);
    std::string error;
    const auto png = img::encode_png(picture, error);
    ASSERT_FALSE(png.empty()) << error;
    const auto decoded = decode_png(png.data(), png.size());
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 240);
    EXPECT_EQ(decoded.height, 320);
    // PNG is lossless, so the bytes must be equal. Comparing inside EXPECT_TRUE keeps a failure
    // from printing 230400 values.
    EXPECT_TRUE(decoded.rgb == picture.rgb);
}

TEST(Encoding, PngInOnePassGivesTheSameBytes) {
    for (const int scale : {1, 10}) {
        const img::Picture picture = corner_picture(scale);
        std::string error;
        const auto png = img::encode_png(picture, error);
        std::vector<std::uint8_t> reference;
        img::png_in_two_calls(picture, reference);
        // Without this check, two empty results would count as equal.
        ASSERT_FALSE(reference.empty());
        EXPECT_TRUE(png == reference) << "scale " << scale << ": " << png.size() << " bytes, "
                                      << reference.size() << " expected";
    }
}

TEST(Encoding, JpegDecodesCloseToThePixels) {
    const img::Picture picture = corner_picture(10);
    std::string error;
    const auto jpeg = img::encode_jpeg(picture, img::kDefaultJpegQuality, error);
    ASSERT_FALSE(jpeg.empty()) << error;
    const auto decoded = decode_jpeg(jpeg.data(), jpeg.size());
    // The size checks are fatal because at() below does not check its coordinates.
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 240);
    ASSERT_EQ(decoded.height, 320);
    // Block middles, away from the edges JPEG softens: green, red at the top
    // right (pixel 0), white at the bottom left (pixel 767).
    const struct {
        int x, y;
        img::Rgb colour;
    } cases[] = {{120, 160, {0, 255, 0}}, {235, 5, {255, 0, 0}}, {5, 315, {255, 255, 255}}};
    // JPEG is lossy, so each channel may be off by 12. At scale 10, x = 235 lies in the last
    // column, 23, and y = 315 in the last row, 31.
    for (const auto &c : cases) {
        const std::uint8_t *p = decoded.at(c.x, c.y);
        EXPECT_LE(std::abs(p[0] - c.colour.red), 12) << show(p) << " at " << c.x << "," << c.y;
        EXPECT_LE(std::abs(p[1] - c.colour.green), 12) << show(p) << " at " << c.x << "," << c.y;
        EXPECT_LE(std::abs(p[2] - c.colour.blue), 12) << show(p) << " at " << c.x << "," << c.y;
    }
}

TEST(Encoding, RefusesBuffersThatDoNotMatchTheirSize) {
    img::Picture picture = corner_picture(1);
    // At scale 1 the buffer needs 24 * 32 * 3 = 2304 bytes; one less must be refused by both
    // encoders.
    picture.rgb.pop_back();
    std::string error;
    EXPECT_TRUE(img::encode_png(picture, error).empty());
    EXPECT_FALSE(error.empty());
    // Cleared so that the next check can only see a message from the next call.
    error.clear();
    EXPECT_TRUE(img::encode_jpeg(picture, 90, error).empty());
    EXPECT_FALSE(error.empty());
    // A fresh picture with a full buffer leaves the quality of 0 as the only reason to refuse.
    picture = corner_picture(1);
    error.clear();
    EXPECT_TRUE(img::encode_jpeg(picture, 0, error).empty());
    EXPECT_FALSE(error.empty());
}

}  // namespace
