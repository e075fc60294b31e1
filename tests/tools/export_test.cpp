// Exported frames: the viewer's colours and orientation in the PNG (the CSV's
// numbers are the picture library's, tests/imaging/frame_csv_test.cpp).
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "export/false_colour.h"
#include "export/frame_files.h"
#include "scratch.h"

using calvendra::tools::ColourScale;
using calvendra::tools::Rgb;
namespace tools = calvendra::tools;

namespace {

// Checks the colouring and the PNG export from both ends: single temperatures go through
// false_colour, whole frames through portrait_image and write_png, with a fixed scale or one from
// auto_scale. Written pictures are read back with libpng, so the pixel checks see what is in the
// file and not the buffer handed to the writer. When the viewer's code is built in, a second group
// gives the same temperatures to the viewer's functions and asks for identical colour words.
struct ColourCase {
    double temperature;
    Rgb colour;
};

// Colours are compared as text so that a failed check prints the channel numbers, such as (0, 0,
// 127).
std::string show(Rgb c) {
    return "(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " +
           std::to_string(c.blue) + ")";
}

// The screen's colours at and between the stops of the 5 to 50 °C scale.
const ColourCase kViewerColours[] = {
    {-40, {0, 0, 0}},       {5, {0, 0, 0}},           {8.75, {0, 0, 127}},
    {12.5, {0, 0, 255}},    {16.25, {0, 127, 127}},   {20, {0, 255, 0}},
    {23.75, {127, 255, 0}}, {25, {170, 255, 0}},      {27.5, {255, 255, 0}},
    {30, {255, 169, 0}},    {35, {255, 0, 0}},        {40, {255, 0, 170}},
    {42.5, {255, 0, 255}},  {46.25, {255, 127, 255}}, {50, {255, 255, 255}},
    {400, {255, 255, 255}},
};

// The scale's seven stops lie 7.5 degrees apart. Between two stops the channels are interpolated
// and the fraction dropped: 8.75 is half-way from black to blue, 127.5, and must give 127. At 30
// the table wants a green of 169 where exact arithmetic gives 170, so a change in rounding or in
// the order of operations can fail here. -40 and 400 check the clamping to the end colours.
TEST(FalseColour, MatchesTheViewerAtAndBetweenTheStops) {
    for (const ColourCase &c : kViewerColours) {
        EXPECT_EQ(show(tools::false_colour(c.temperature, tools::kViewerScale)), show(c.colour))
            << c.temperature << " °C";
    }
}

TEST(FalseColour, NonFiniteTemperatures) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Dividing by a span of 0 would give NaN at 20 and infinity at 20.5, so the rows for this
    // scale expect what NaN and infinity give on the normal one: black and white.
    const ColourScale flat{20.0f, 0.0f};
    const struct {
        double t;
        ColourScale scale;
        Rgb colour;
    } cases[] = {
        {nan, tools::kViewerScale, {0, 0, 0}},
        {inf, tools::kViewerScale, {255, 255, 255}},
        {-inf, tools::kViewerScale, {0, 0, 0}},
        {nan, flat, {0, 0, 0}},
        {20, flat, {0, 0, 0}},
        {20.5, flat, {255, 255, 255}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(show(tools::false_colour(c.t, c.scale)), show(c.colour))
            << c.t << " on span " << c.scale.span;
    }
}

TEST(FalseColour, AutoScaleSpansTheFiniteTemperatures) {
    std::vector<float> frame(tools::kPixelCount, 21.0f);
    // The finite extremes are -3.25 and 37.5, a span of 40.75. These values are exact in a float,
    // so plain equality works below. The NaN and the infinity must move neither end.
    frame[5] = -3.25f;
    frame[700] = 37.5f;
    frame[6] = std::numeric_limits<float>::quiet_NaN();
    frame[7] = std::numeric_limits<float>::infinity();
    const ColourScale scale = tools::auto_scale(frame.data());
    EXPECT_EQ(scale.low, -3.25f);
    EXPECT_EQ(scale.span, 40.75f);

    // Without a single finite temperature there is no range to take, and the viewer's fixed scale
    // must come back.
    std::vector<float> nothing(tools::kPixelCount, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(tools::auto_scale(nothing.data()).low, tools::kViewerScale.low);
    EXPECT_EQ(tools::auto_scale(nothing.data()).span, tools::kViewerScale.span);
}

struct DecodedPng {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const {
        // Rows are stored top to bottom without padding, three bytes per pixel: in an image 72
        // wide, (69, 2) starts at byte (2 * 72 + 69) * 3 = 639. The position is not checked, so
        // callers assert the width first.
        const std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// A failure is recorded but does not end the calling test; a file that cannot be opened as a PNG
// comes back as 0 by 0 with no pixels.
DecodedPng decode_png(const std::string &path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    DecodedPng decoded;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return decoded;
    }
    // The format has to be set before PNG_IMAGE_SIZE, which derives the buffer size from it: width
    // * height * 3 bytes for RGB.
    image.format = PNG_FORMAT_RGB;
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    decoded.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
    }
    return decoded;
}

// A scene whose corners can be told apart: sensor row 0 is hot, column 0 of
// the last row cold, everything else at the green stop.
std::vector<float> corner_scene() {
    // A pixel's index is row * 32 + column, so 0 and 31 are the ends of row 0, and 736 = 23 * 32
    // and 767 the ends of row 23. Four different colours make a mirrored or turned picture show
    // up.
    std::vector<float> frame(tools::kPixelCount, 20.0f);
    frame[0] = 35.0f;    // red
    frame[31] = 42.5f;   // magenta
    frame[736] = 12.5f;  // blue
    frame[767] = 27.5f;  // yellow
    return frame;
}

TEST(PngExport, PortraitOrientationAndUpscaling) {
    const std::vector<float> frame = corner_scene();
    const int scale = 3;
    const std::string path = calvendra::test::scratch("corners.png");
    std::string error;
    ASSERT_TRUE(tools::write_png(path,
                                 tools::portrait_image(frame.data(), tools::kViewerScale, scale),
                                 24 * scale, 32 * scale, error))
        << error;
    const DecodedPng png = decode_png(path);
    ASSERT_EQ(png.width, 72);
    ASSERT_EQ(png.height, 96);
    // Sensor row r, column c lands at x = 23 - r, y = c, and each pixel then becomes a 3 by 3
    // block. Pixel 0 covers x 69 to 71 and y 0 to 2; x = 68 already belongs to row 1.
    const struct {
        const char *where;
        int x, y;
        Rgb colour;
    } cases[] = {
        {"pixel 0 at the top right", 71, 0, {255, 0, 0}},
        {"pixel 0 fills its block", 69, 2, {255, 0, 0}},
        {"left of pixel 0's block", 68, 0, {0, 255, 0}},
        {"pixel 31 at the bottom right", 71, 95, {255, 0, 255}},
        {"pixel 736 at the top left", 0, 0, {0, 0, 255}},
        {"pixel 767 at the bottom left", 2, 93, {255, 255, 0}},
        {"middle", 36, 48, {0, 255, 0}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(show(png.at(c.x, c.y)), show(c.colour)) << c.where;
    }
}

TEST(PngExport, AutoRangeStretchesTheFrameOverAllStops) {
    std::vector<float> frame(tools::kPixelCount, 150.0f);  // white on the viewer's scale
    frame[736] = 100.0f;                                   // the minimum: black
    frame[31] = 220.0f;                                    // the maximum: white
    frame[0] = 160.0f;                                     // half-way: the yellow stop
    frame[767] = 120.0f;                                   // a sixth: the blue stop
    const std::string path = calvendra::test::scratch("auto.png");
    std::string error;
    // Every temperature in the frame is above 50, so the fixed scale would paint it all white. The
    // colours below appear only if the range of 100 to 220 reaches portrait_image.
    const ColourScale scale = tools::auto_scale(frame.data());
    ASSERT_TRUE(
        tools::write_png(path, tools::portrait_image(frame.data(), scale, 1), 24, 32, error))
        << error;
    const DecodedPng png = decode_png(path);
    ASSERT_EQ(png.width, 24);
    EXPECT_EQ(show(png.at(0, 0)), show({0, 0, 0}));
    EXPECT_EQ(show(png.at(23, 31)), show({255, 255, 255}));
    EXPECT_EQ(show(png.at(23, 0)), show({255, 255, 0}));
    EXPECT_EQ(show(png.at(0, 31)), show({0, 0, 255}));
}

TEST(PngExport, ReportsAnUnwritablePath) {
    std::string error;
    std::vector<float> frame = corner_scene();
    EXPECT_FALSE(tools::write_png("/nonexistent-dir/x.png",
                                  tools::portrait_image(frame.data(), tools::kViewerScale, 1), 24,
                                  32, error));
    EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos) << error;
}

}  // namespace

#ifdef CALVENDRA_HAVE_VIEWER
#include "viewer/thermal_image.h"

namespace {

// Red takes the lowest byte, then green, then blue, and the top byte stays 0: {0, 0, 255} becomes
// 255 * 65536 = 16711680.
std::uint32_t packed(Rgb c) {
    return static_cast<std::uint32_t>(c.red + c.green * 256 + c.blue * 65536);
}

TEST(FalseColour, SameWordsAsTheViewerAcrossTheScale) {
    // Counting whole hundredths avoids the error that repeated adding of 0.01 would build up. The
    // 7001 values run past both ends of the scale, so clamping is compared too.
    for (int centi = -1000; centi <= 6000; centi++) {
        const double t = centi / 100.0;
        ASSERT_EQ(packed(tools::false_colour(t, tools::kViewerScale)), false_colour_word(t))
            << t << " °C";
    }
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 30.0, 1e300};
    for (double t : specials) {
        EXPECT_EQ(packed(tools::false_colour(t, tools::kViewerScale)), false_colour_word(t)) << t;
    }
}

TEST(PngExport, SamePictureAsTheViewer) {
    std::vector<float> frame(tools::kPixelCount);
    for (int i = 0; i < tools::kPixelCount; i++) {
        // 37 and 768 share no factor, so each step from 0 to 767 occurs once, scattered over the
        // frame. The temperatures run from 5 to about 51.02, just past the white stop.
        frame[i] = 5.0f + static_cast<float>((i * 37) % 768) * 0.06f;
    }
    std::uint32_t pixels[tools::kPixelCount];
    colour_portrait_image(frame.data(), pixels);
    const std::vector<std::uint8_t> rgb =
        tools::portrait_image(frame.data(), tools::kViewerScale, 1);
    for (int i = 0; i < tools::kPixelCount; i++) {
        const Rgb ours{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
        ASSERT_EQ(packed(ours), pixels[i]) << "image pixel " << i;
    }
}

}  // namespace
#endif
