// The viewer's sensor stage through the real sensor library, against the
// simulated sensor on the in-process bus.
#include "viewer/sensor_stage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "calvendra_sim/config.h"
#include "calvendra_sim/sim_bus.h"

namespace {

namespace sim = calvendra::sim;

constexpr float scene_celsius = 30.0f;
constexpr float unset = -1000.0f;  // no temperature the stage could compute

struct viewer_storage {
    std::array<std::uint16_t, MLX90640_EEPROM_WORDS> eeMLX90640{};
    paramsMLX90640 mlx90640{};
    std::array<std::uint16_t, MLX90640_FRAME_WORDS> frame{};
    std::array<float, MLX90640_PIXEL_COUNT> mlx90640To{};
};

// Powers up a simulated sensor seeing a uniform scene and runs the viewer's
// start-up calls against it.
void start_up(viewer_storage &s, const std::vector<int> &broken = {},
              const std::vector<int> &outliers = {}) {
    sim::SimConfig config;
    config.scene = "uniform:30";
    config.bus_hz = 0;
    config.calibration.broken_pixels = broken;
    config.calibration.outlier_pixels = outliers;
    // ASSERT macros return from the enclosing function, which is why this helper returns void and
    // hands its results back through the storage reference.
    ASSERT_TRUE(sim::bus::configure(config));
    configure_sensor(s.eeMLX90640.data());
    sensor_setup(s.eeMLX90640.data(), s.mlx90640);
    // Filled last, so any cell that still reads -1000 in a test was not written by a pass.
    s.mlx90640To.fill(unset);
}

// Row plus column is even on this half of the chess board. Pixel 33 is row 1, column 1, so it
// belongs; pixel 300 is row 9, column 12, sum 21, so it does not.
bool chess_sub_page_0(int pixel) {
    return (pixel / 32 + pixel % 32) % 2 == 0;
}

TEST(SensorStage, StartUpSetsRefreshRateSevenAndChessPattern) {
    viewer_storage s;
    start_up(s);
    const auto control1 = sim::bus::device().peek(0x800D);
    ASSERT_TRUE(control1.has_value());
    // Shifts bind tighter than the mask, so this reads bits 7 to 9, and the next check reads bit
    // 12.
    EXPECT_EQ(*control1 >> 7 & 0x7, 7) << "refresh-rate code";
    EXPECT_EQ(*control1 >> 12 & 0x1, 1) << "chess pattern";
    for (int i = 0; i < MLX90640_EEPROM_WORDS; i++) {
        ASSERT_EQ(s.eeMLX90640[i], *sim::bus::device().peek(0x2400 + i)) << "EEPROM word " << i;
    }
}

TEST(SensorStage, ConsecutivePassesFillComplementaryChessHalves) {
    viewer_storage s;
    start_up(s);
    const float eTa = sensor_stage(s.frame.data(), s.mlx90640, s.mlx90640To.data());
    EXPECT_NEAR(eTa, 30.0f, 1.0f) << "ambient of the simulated die";
    // Word 833 of the frame tells which sub-page was read. The test takes whichever comes first
    // and derives the expected half from it.
    const int first_sub_page = s.frame[833];
    for (int pixel = 0; pixel < MLX90640_PIXEL_COUNT; pixel++) {
        const bool measured = chess_sub_page_0(pixel) == (first_sub_page == 0);
        if (measured) {
            EXPECT_NEAR(s.mlx90640To[pixel], scene_celsius, 0.5f) << "pixel " << pixel;
        } else {
            EXPECT_EQ(s.mlx90640To[pixel], unset) << "pixel " << pixel << " of the other half";
        }
    }
    sensor_stage(s.frame.data(), s.mlx90640, s.mlx90640To.data());
    EXPECT_EQ(s.frame[833], 1 - first_sub_page);
    // The temperature array is kept between passes: the second pass fills the other half while the
    // values of the first stay, so now the whole image must match the scene.
    for (int pixel = 0; pixel < MLX90640_PIXEL_COUNT; pixel++) {
        EXPECT_NEAR(s.mlx90640To[pixel], scene_celsius, 0.5f) << "pixel " << pixel;
    }
}

TEST(SensorStage, BrokenAndOutlierPixelsAreRepairedEveryPass) {
    // Pixels 300 and 500 have odd sums, 9 + 12 and 15 + 20, so both lie in the half where
    // chess_sub_page_0 is false and are measured in the same passes.
    constexpr int broken_pixel = 300;
    constexpr int outlier_pixel = 500;
    viewer_storage s;
    start_up(s, {broken_pixel}, {outlier_pixel});
    ASSERT_EQ(s.mlx90640.brokenPixels[0], broken_pixel);
    ASSERT_EQ(s.mlx90640.outlierPixels[0], outlier_pixel);
    for (int pass = 0; pass < 4; pass++) {
        sensor_stage(s.frame.data(), s.mlx90640, s.mlx90640To.data());
        // Without the repair the stage would leave the computed value.
        std::array<float, MLX90640_PIXEL_COUNT> unrepaired = s.mlx90640To;
        // Recomputes the same frame into a copy, without the repair step, to show what the two
        // pixels would have held.
        MLX90640_CalculateTo(s.frame.data(), &s.mlx90640, 1.0f,
                             MLX90640_GetTa(s.frame.data(), &s.mlx90640), unrepaired.data());
        for (int pixel : {broken_pixel, outlier_pixel}) {
            // Only a pixel of the sub-page just read is recomputed in the copy; in other passes
            // the copy still holds the stage's own value and says nothing about the deviation.
            if (chess_sub_page_0(pixel) == (s.frame[833] == 0)) {
                EXPECT_GT(std::fabs(unrepaired[pixel] - scene_celsius), 2.0f)
                    << "pixel " << pixel << " does not deviate: the case proves nothing";
            }
            // After the first pass the other half of the image still holds the -1000 fill, so
            // repaired values are checked from the second pass on.
            if (pass > 0) {
                EXPECT_NEAR(s.mlx90640To[pixel], scene_celsius, 0.5f)
                    << "pixel " << pixel << " after pass " << pass;
            }
        }
    }
}

}  // namespace
