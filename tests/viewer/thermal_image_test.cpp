// False colour, portrait mapping and the min/max search, without a renderer.
#include "viewer/thermal_image.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Packs red into the lowest byte, green above it and blue above that, with the top byte zero:
// rgb(255, 0, 0) is 0x000000FF and rgb(0, 0, 255) is 0x00FF0000.
std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r | g << 8 | b << 16);
}

struct colour_case {
    const char *name;
    double celsius;
    std::uint32_t word;
};

TEST(FalseColour, StopsBlendsAndNonFiniteValues) {
    // The scale runs from 5 to 50 degrees in six steps of 7.5, and channels truncate. At 8.75 the
    // blend is (8.75 - 5) / 7.5 = 0.5, so blue is 127.5 and is stored as 127. At 25.0 it is 5 /
    // 7.5, two thirds of the way from green to yellow, so red is 170. Values off the scale and
    // infinities take the end colours, and not a number gives 0.
    const colour_case cases[] = {
        {"scale bottom", 5.0, rgb(0, 0, 0)},
        {"below the scale", -40.0, rgb(0, 0, 0)},
        {"just above the bottom", 5.0 + 1e-9, rgb(0, 0, 0)},
        {"blue stop", 12.5, rgb(0, 0, 255)},
        {"green stop", 20.0, rgb(0, 255, 0)},
        {"yellow stop", 27.5, rgb(255, 255, 0)},
        {"red stop", 35.0, rgb(255, 0, 0)},
        {"magenta stop", 42.5, rgb(255, 0, 255)},
        {"scale top", 50.0, rgb(255, 255, 255)},
        {"above the scale", 400.0, rgb(255, 255, 255)},
        {"just under the top", 50.0 - 1e-12, rgb(255, 255, 255)},
        {"half black-blue", 8.75, rgb(0, 0, 127)},
        {"half blue-green", 16.25, rgb(0, 127, 127)},
        {"half green-yellow", 23.75, rgb(127, 255, 0)},
        {"half magenta-white", 46.25, rgb(255, 127, 255)},
        // One third in float: green 1 - 1/3 lands just under two thirds.
        {"third yellow-red", 30.0, rgb(255, 169, 0)},
        {"two thirds green-yellow", 25.0, rgb(170, 255, 0)},
        {"two thirds red-magenta", 40.0, rgb(255, 0, 170)},
        {"not a number", std::nan(""), 0},
        {"plus infinity", static_cast<double>(inf), rgb(255, 255, 255)},
        {"minus infinity", static_cast<double>(-inf), rgb(0, 0, 0)},
    };
    for (const colour_case &c : cases) {
        EXPECT_EQ(false_colour_word(c.celsius), c.word) << c.name << " (" << c.celsius << " C)";
    }
}

TEST(FalseColour, PutPixelStoresAtColumnPlusRowTimes24) {
    std::array<std::uint32_t, sensor_pixel_count> pixels{};
    put_pixel_false_colour(pixels.data(), 3, 2, 50.0);
    // All words are checked, so a stray write fails as well: only word 3 + 2 * 24 = 51 may be set.
    for (int i = 0; i < sensor_pixel_count; i++) {
        EXPECT_EQ(pixels[i], i == 3 + 2 * 24 ? rgb(255, 255, 255) : 0u) << "word " << i;
    }
}

// Sensor rows hold 32 pixels and image rows 24. A pixel at row r, column c lands at image column
// 23 - r, row c, so its word is 23 - r + c * 24. Pixel 300 is row 9, column 12, which gives 14 +
// 288 = 302.
TEST(PortraitImage, SensorPixelLandsAtItsTurnedPosition) {
    struct {
        int sensor_pixel;
        int image_word;
    } const cases[] = {
        {0, 23},              // top right
        {31, 767},            // bottom right
        {736, 0},             // top left
        {767, 744},           // bottom left
        {33, 46},             // row 1, column 1: image column 22, row 1
        {300, 14 + 12 * 24},  // row 9, column 12: image column 14, row 12
    };
    for (const auto &c : cases) {
        std::array<float, sensor_pixel_count> temperatures{};
        // 60 degrees is above the scale and turns white, while the remaining zeros are below it
        // and turn black, so one white word marks the position.
        temperatures[c.sensor_pixel] = 60.0f;
        std::array<std::uint32_t, sensor_pixel_count> pixels;
        // The filler is neither black nor white, so a word the function fails to write shows up in
        // the comparison.
        pixels.fill(0xDEADBEEF);
        colour_portrait_image(temperatures.data(), pixels.data());
        for (int i = 0; i < sensor_pixel_count; i++) {
            ASSERT_EQ(pixels[i], i == c.image_word ? rgb(255, 255, 255) : 0u)
                << "sensor pixel " << c.sensor_pixel << ", image word " << i;
        }
    }
}

struct range_case {
    const char *name;
    float fill;
    std::array<std::pair<int, float>, 2> specials;  // pixel, value; pixel -1 unused
    int minTemp;
    int maxTemp;
};

TEST(TemperatureRange, WholeDegreesClampedAndSaturated) {
    // The minimum is never reported above 100 nor the maximum below 0, so an image with no usable
    // value gives 100 and 0. Fractions drop toward zero, -3.7 to -3 and 25.9 to 25. Values beyond
    // the int range saturate: 3e9 becomes INT_MAX. 2147483520 is the largest float below 2^31 and
    // must still convert exactly.
    const range_case cases[] = {
        {"all zero", 0.0f, {{{-1, 0}, {-1, 0}}}, 0, 0},
        {"negative minimum truncates toward zero", 20.0f, {{{5, -3.7f}, {-1, 0}}}, -3, 20},
        {"maximum truncates", 20.0f, {{{700, 25.9f}, {-1, 0}}}, 20, 25},
        {"not a number is skipped", 20.0f, {{{0, nan_value}, {767, nan_value}}}, 20, 20},
        {"all not a number", nan_value, {{{-1, 0}, {-1, 0}}}, 100, 0},
        {"all above 100", 150.0f, {{{-1, 0}, {-1, 0}}}, 100, 150},
        {"all at or below 0", -10.0f, {{{3, 0.0f}, {-1, 0}}}, -10, 0},
        {"infinities saturate", 20.0f, {{{1, inf}, {2, -inf}}}, INT_MIN, INT_MAX},
        {"huge values saturate", 20.0f, {{{1, 3e9f}, {2, -3e9f}}}, INT_MIN, INT_MAX},
        {"largest in range",
         20.0f,
         {{{1, 2147483520.0f}, {2, -2147483648.0f}}},
         INT_MIN,
         2147483520},
    };
    for (const range_case &c : cases) {
        std::array<float, sensor_pixel_count> temperatures;
        temperatures.fill(c.fill);
        // Specials overwrite the uniform fill; the sign test keeps an unused entry, with pixel -1,
        // from indexing the array.
        for (const auto &special : c.specials) {
            if (special.first >= 0) {
                temperatures[special.first] = special.second;
            }
        }
        const temperature_range range = find_temperature_range(temperatures.data());
        EXPECT_EQ(range.minTemp, c.minTemp) << c.name;
        EXPECT_EQ(range.maxTemp, c.maxTemp) << c.name;
    }
}

}  // namespace
