// Temperatures end to end: readings the physics source computes from a scene
// of known temperatures, read and converted by the sensor library exactly as
// the viewer does, compared with the scene.
//
// Bounds, and why they are that size. The model inverts the library's own
// real-number model, so what is left is (a) rounding of every ADC word to an
// integer: half a count at the frame's resolution, which at 16 bits is two
// counts at the calibration's 18 bits, about 0.25 K at -20 C where a kelvin is
// only 8 counts; the gain word's rounding scales the whole reading by up to
// 1/1500 at 16 bits; (b) the fixed-point alpha (16 bits, about 2e-5 relative),
// kta and kv (8 bits with one exponent per array), negligible at Ta near 25 and
// up to a few hundredths of a kelvin at Ta 60; (c) the library picks the
// temperature range and its KsTo factor from a first estimate rather than the
// final value, a relative sensitivity error of KsTo times the estimate's error,
// under 0.05 K up to 200 C; (d) single-precision arithmetic, a few
// thousandths of a kelvin. The largest errors seen are 0.36, 0.17, 0.11 and
// 0.08 K at resolution codes 0 to 3 (worst at -20 C); each bound is 1.5 to 2
// times that, so it holds with margin yet catches real faults: a missed
// interleave correction alone costs 0.4 K, a wrong sign or field kelvins.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "sim_fixture.h"

namespace calvendra::sim::testing {
namespace {

constexpr double kBoundByResolution[4] = {0.6, 0.3, 0.2, 0.15};

struct Outcome {
    double worst = 0;  // largest |To - truth| over all pixels of both sub-pages
    double ta = 0, vdd = 0;
    int worst_pixel = -1;
};

struct Case {
    int resolution;
    bool frame_chess;
    bool calibration_chess;
    std::string scene;
    double ambient = 30.0;
    double vdd = 3.3;
};

std::string describe(const Case &s) {
    return "resolution " + std::to_string(s.resolution) +
           (s.frame_chess ? " chess" : " interleaved") + " frames, " +
           (s.calibration_chess ? "chess" : "interleaved") + " calibration, " + s.scene + ", Ta " +
           std::to_string(s.ambient) + ", Vdd " + std::to_string(s.vdd);
}

// Sets the sensor up through the library, reads two frames (one per sub-page)
// and compares every pixel with the scene.
Outcome run(const Case &s) {
    SimConfig config = quiet_config(s.scene);
    config.calibration.calibrated_in_chess = s.calibration_chess;
    config.environment.ambient = s.ambient;
    config.environment.vdd = s.vdd;
    bus::configure(config);
    EXPECT_EQ(MLX90640_SetRefreshRate(kAddr, 7), 0);
    EXPECT_EQ(MLX90640_SetResolution(kAddr, s.resolution), 0);
    EXPECT_EQ(s.frame_chess ? MLX90640_SetChessMode(kAddr) : MLX90640_SetInterleavedMode(kAddr), 0);
    static std::array<std::uint16_t, MLX90640_EEPROM_WORDS> ee;
    static paramsMLX90640 params;
    EXPECT_EQ(MLX90640_DumpEE(kAddr, ee.data()), 0);
    EXPECT_EQ(MLX90640_ExtractParameters(ee.data(), &params), 0);
    std::array<std::uint16_t, MLX90640_FRAME_WORDS> frame{};
    std::array<float, MLX90640_PIXEL_COUNT> to;
    to.fill(NAN);
    Outcome out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(MLX90640_GetFrameData(kAddr, frame.data()), 0);
        out.ta = MLX90640_GetTa(frame.data(), &params);
        out.vdd = MLX90640_GetVdd(frame.data(), &params);
        MLX90640_CalculateTo(frame.data(), &params, 1.0f, static_cast<float>(out.ta), to.data());
    }
    auto scene = parse_scene(s.scene);
    for (int p = 0; p < MLX90640_PIXEL_COUNT; ++p) {
        const double error = std::fabs(to[p] - scene->temperature(p / 32, p % 32, 0.0));
        if (!(error <= out.worst)) {  // NaN counts as the worst
            out.worst = std::isnan(error) ? INFINITY : error;
            out.worst_pixel = p;
        }
    }
    return out;
}

TEST(Accuracy, GradientFromMinus20To200InEveryResolutionAndPattern) {
    for (int resolution = 0; resolution < 4; ++resolution) {
        for (bool frame_chess : {true, false}) {
            for (bool calibration_chess : {true, false}) {
                const Case s{resolution, frame_chess, calibration_chess, "gradient:200:-20"};
                const Outcome o = run(s);
                EXPECT_LE(o.worst, kBoundByResolution[resolution])
                    << describe(s) << ": worst pixel " << o.worst_pixel;
                EXPECT_NEAR(o.ta, 30.0, 0.01) << describe(s);
                EXPECT_NEAR(o.vdd, 3.3, 0.001) << describe(s);
            }
        }
    }
}

TEST(Accuracy, UniformScenesAtAndBetweenTheCornerTemperatures) {
    for (double t : {-20.0, -0.5, 0.0, 25.0, 79.9, 80.0, 160.0, 200.0}) {
        for (int resolution : {0, 2}) {
            const Case s{resolution, true, true, "uniform:" + std::to_string(t)};
            const Outcome o = run(s);
            EXPECT_LE(o.worst, kBoundByResolution[resolution])
                << describe(s) << ": pixel " << o.worst_pixel;
        }
    }
}

TEST(Accuracy, HoldsAcrossDieTemperatureAndSupply) {
    for (double ambient : {-10.0, 15.0, 60.0}) {
        for (double vdd : {3.0, 3.3, 3.6}) {
            Case s{2, true, true, "gradient:120:-10"};
            s.ambient = ambient;
            s.vdd = vdd;
            const Outcome o = run(s);
            EXPECT_LE(o.worst, kBoundByResolution[2]) << describe(s) << ": pixel " << o.worst_pixel;
            EXPECT_NEAR(o.ta, ambient, 0.02) << describe(s);
            EXPECT_NEAR(o.vdd, vdd, 0.001) << describe(s);
        }
    }
}

TEST(Accuracy, BadPixelCorrectionHidesBrokenAndOutlierPixels) {
    SimConfig config = quiet_config("gradient:60:0");
    config.calibration.broken_pixels = {70, 400};
    config.calibration.outlier_pixels = {250, 500};
    bus::configure(config);
    ASSERT_EQ(MLX90640_SetRefreshRate(kAddr, 7), 0);
    static std::array<std::uint16_t, MLX90640_EEPROM_WORDS> ee;
    static paramsMLX90640 params;
    ASSERT_EQ(MLX90640_DumpEE(kAddr, ee.data()), 0);
    ASSERT_EQ(MLX90640_ExtractParameters(ee.data(), &params), 0);
    std::array<std::uint16_t, MLX90640_FRAME_WORDS> frame{};
    std::array<float, MLX90640_PIXEL_COUNT> to{};
    for (int i = 0; i < 2; ++i) {
        ASSERT_GE(MLX90640_GetFrameData(kAddr, frame.data()), 0);
        const float ta = MLX90640_GetTa(frame.data(), &params);
        MLX90640_CalculateTo(frame.data(), &params, 1.0f, ta, to.data());
    }
    auto scene = parse_scene(config.scene);
    for (int p : {70, 400, 250, 500}) {
        EXPECT_GT(std::fabs(to[p] - scene->temperature(p / 32, p % 32, 0)), 2.0)
            << "pixel " << p << " misbehaves before the correction";
    }
    MLX90640_BadPixelsCorrection(params.brokenPixels, to.data(), 1, &params);
    MLX90640_BadPixelsCorrection(params.outlierPixels, to.data(), 1, &params);
    // Neighbours on a linear gradient have the truth as their median.
    for (int p : {70, 400, 250, 500}) {
        EXPECT_NEAR(to[p], scene->temperature(p / 32, p % 32, 0), p == 767 ? 1.5 : 0.3)
            << "pixel " << p;
    }
}

}  // namespace
}  // namespace calvendra::sim::testing
