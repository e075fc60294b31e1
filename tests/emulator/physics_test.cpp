// The physics source without the sensor library: the EEPROM word map in a
// few places the end-to-end tests cannot pin down alone, and how readings
// respond to resolution, noise and deviating pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "calvendra_sim/physics_source.h"

namespace calvendra::sim {
namespace {

// Time stays at zero, so requests differ only in sub-page, resolution and pattern.
MeasurementRequest request(int sub_page, int resolution, bool chess = true) {
    return {0, 0, sub_page, resolution, chess, 7};
}

// Readings are two's complement: 0xFFFF is -1. Differences taken on the raw words would be off by
// 65536 when the signs differ.
double signed_word(std::uint16_t w) {
    return static_cast<std::int16_t>(w);
}

TEST(Eeprom, PutsFieldsWhereTheWordMapSays) {
    CalibrationOptions options;
    options.broken_pixels = {40};
    options.outlier_pixels = {41};
    Calibration c = make_calibration(options);
    EepromImage ee = encode_eeprom(c);
    // The mask takes the low eight bits of a code that may be negative, which is how the byte
    // stores it.
    EXPECT_EQ(ee[51] >> 8, c.kvdd_code & 0xFF);
    EXPECT_EQ(ee[51] & 0xFF, c.vdd25_code);
    EXPECT_EQ(ee[48], c.gain_ee);
    EXPECT_EQ(ee[10] & 0x0800, 0) << "chess calibration";
    EXPECT_EQ((ee[56] >> 12) & 3, 2) << "resolutionEE";
    // Kv nibbles: class 0 in bits 12-15, class 1 in 4-7, class 2 in 8-11, class 3 in 0-3.
    EXPECT_EQ(ee[52], 5 << 12 | 6 << 8 | 4 << 4 | 5);
    EXPECT_EQ(ee[64 + 40], 0) << "broken";
    EXPECT_EQ(ee[64 + 41] & 1, 1) << "outlier";
    // A zero word marks a broken pixel and bit 0 an outlier, so no ordinary pixel's packed fields
    // may add up to either by chance.
    for (int p = 0; p < kPixels; ++p) {
        if (p != 40) {
            ASSERT_NE(ee[64 + p], 0) << "pixel " << p << " would read as broken";
        }
        if (p != 41) {
            ASSERT_EQ(ee[64 + p] & 1, 0) << "pixel " << p;
        }
    }
    // Same options but for the pattern, which sets bit 11 of word 10.
    options.calibrated_in_chess = false;
    EXPECT_EQ(encode_eeprom(make_calibration(options))[10] & 0x0800, 0x0800);
}

TEST(Physics, AdcReadingsScaleWithResolutionButPtatDoesNot) {
    PhysicsSource source(make_calibration({}), make_uniform_scene(80.0), Environment{});
    // Resolution codes 0, 2 and 3 stand for 16, 18 and 19 bits.
    const Measurement at18 = source.measure(request(0, 2));
    const Measurement at19 = source.measure(request(0, 3));
    const Measurement at16 = source.measure(request(0, 0));
    for (int k : {8, 10, 40, 42}) {
        // One count of tolerance is for rounding: half a count lost at 18 bits becomes a whole one
        // when doubled.
        EXPECT_NEAR(signed_word(at19.aux[k]), 2 * signed_word(at18.aux[k]), 1.0) << "aux " << k;
        EXPECT_NEAR(signed_word(at16.aux[k]), signed_word(at18.aux[k]) / 4, 1.0) << "aux " << k;
    }
    EXPECT_NEAR(signed_word(at19.pixels[0]), 2 * signed_word(at18.pixels[0]), 1.0);
    // Words 0 and 32 must match exactly, with no scaling by resolution.
    EXPECT_EQ(at19.aux[0], at18.aux[0]);
    EXPECT_EQ(at19.aux[32], at18.aux[32]);
}

TEST(Physics, HotterObjectsGiveLargerReadingsAndAuxWordsAreValid) {
    Environment env;
    PhysicsSource cold(make_calibration({}), make_uniform_scene(0.0), env);
    PhysicsSource hot(make_calibration({}), make_uniform_scene(150.0), env);
    const Measurement c = cold.measure(request(0, 2)), h = hot.measure(request(0, 2));
    EXPECT_GT(signed_word(h.pixels[0]) - signed_word(c.pixels[0]), 2000);
    for (int k = 0; k < kAuxWords; ++k)
        EXPECT_NE(c.aux[k], 0x7FFF) << "aux " << k;
    // The gain word follows from die temperature and resolution, which are the same for both
    // sources.
    EXPECT_EQ(c.aux[10], h.aux[10]) << "the gain does not see the scene";
}

TEST(Physics, NoiseIsSeededAndOfTheRequestedSize) {
    Environment env;
    env.noise = 4.0;
    env.noise_seed = 9;
    auto scene = std::shared_ptr<Scene>(make_uniform_scene(25.0));
    // Both sources must hold on to the noise of 4, because env is set to zero for the quiet one
    // right after.
    PhysicsSource a(make_calibration({}), scene, env), b(make_calibration({}), scene, env);
    env.noise = 0.0;
    PhysicsSource quiet(make_calibration({}), scene, env);
    // Resolution 2 is the calibrated one, so the noise stays at 4 counts; at resolution 3 it would
    // double to 8.
    const Measurement ma = a.measure(request(0, 2)), mb = b.measure(request(0, 2));
    const Measurement mq = quiet.measure(request(0, 2));
    EXPECT_EQ(ma.pixels, mb.pixels) << "same seed, same readings";
    double sum2 = 0;
    int n = 0;
    for (int p = 0; p < kPixels; ++p) {
        if (!in_sub_page(p, 0, true))
            continue;
        // Subtracting the noiseless reading of the same pixel removes offset and signal, leaving
        // noise and rounding.
        const double d = signed_word(ma.pixels[p]) - signed_word(mq.pixels[p]);
        sum2 += d * d;
        ++n;
    }
    const double rms = std::sqrt(sum2 / n);  // gain ratio ~1, rounding adds ~0.3
    // With 384 pixels the estimate scatters by about 4 / sqrt(768) = 0.14, so the limits lie more
    // than three such steps from 4.
    EXPECT_GT(rms, 3.5);
    EXPECT_LT(rms, 4.6);
}

TEST(Physics, DeviatingPixelsMisbehave) {
    CalibrationOptions options;
    options.broken_pixels = {101};  // row 3, column 5: sub-page 0 in chess
    options.outlier_pixels = {103};
    Environment env;
    PhysicsSource cool(make_calibration(options), make_uniform_scene(10.0), env);
    PhysicsSource warm(make_calibration(options), make_uniform_scene(60.0), env);
    const Measurement c = cool.measure(request(0, 2)), w = warm.measure(request(0, 2));
    EXPECT_EQ(c.pixels[101], w.pixels[101]) << "a broken pixel is stuck";
    // Pixel 105 is an ordinary one in the same row and sub-page. Taking the difference between two
    // scenes cancels the fixed offsets, so the comparison with pixel 103 shows the outlier's
    // larger gain alone.
    const double normal = signed_word(w.pixels[105]) - signed_word(c.pixels[105]);
    const double outlier = signed_word(w.pixels[103]) - signed_word(c.pixels[103]);
    EXPECT_GT(outlier, 1.3 * normal);
}

TEST(Scenes, GradientIsHotAtPixelZeroAndParsesLikeTheDocs) {
    auto g = parse_scene("gradient:50:10");
    ASSERT_TRUE(g);
    EXPECT_DOUBLE_EQ(g->temperature(0, 0, 0), 50.0);
    // Row 23, column 31 is pixel 767, the last one, where the cold end lies.
    EXPECT_DOUBLE_EQ(g->temperature(23, 31, 0), 10.0);
    EXPECT_GT(g->temperature(0, 31, 0), g->temperature(1, 31, 0));
    EXPECT_GT(g->temperature(5, 3, 0), g->temperature(5, 4, 0));
    auto u = parse_scene("uniform:-12.5");
    ASSERT_TRUE(u);
    EXPECT_DOUBLE_EQ(u->temperature(7, 9, 3.0), -12.5);
    auto lively = parse_scene("lively");
    ASSERT_TRUE(lively);
    // The person moves: the scene at one pixel changes over time.
    bool changed = false;
    // The step at t = 0 compares a value with itself; the later ones decide.
    for (double t = 0; t < 12; t += 0.5)
        changed |= lively->temperature(15, 16, t) != lively->temperature(15, 16, 0);
    EXPECT_TRUE(changed);
    // A gradient needs both temperatures; with one missing the parser returns null.
    EXPECT_FALSE(parse_scene("gradient:5"));
}

TEST(Scenes, HeatingSpotWarmsAtItsTimeAndParsesLikeTheDocs) {
    auto heat = parse_scene("heat:25:85:2:3:10");
    ASSERT_TRUE(heat);
    struct Case {
        int row, column;
        double t, expected;
    };
    // The spot covers rows 8 to 11 and columns 12 to 15. It warms from 2 s over 3 s, so 3.5 s is
    // halfway: 25 + 60 / 2 = 55. It holds 85 until 10 s and cools over another 3 s, passing 55 at
    // 11.5 s. The last four cases lie one pixel outside the spot at 4 s, when the spot itself
    // would be at 65.
    for (const Case c : {Case{8, 12, 1.9, 25.0}, Case{8, 12, 2.0, 25.0}, Case{11, 15, 3.5, 55.0},
                         Case{9, 13, 5.0, 85.0}, Case{9, 13, 10.0, 85.0}, Case{9, 13, 11.5, 55.0},
                         Case{9, 13, 500.0, 25.0}, Case{7, 12, 4.0, 25.0}, Case{12, 15, 4.0, 25.0},
                         Case{8, 11, 4.0, 25.0}, Case{8, 16, 4.0, 25.0}}) {
        EXPECT_DOUBLE_EQ(heat->temperature(c.row, c.column, c.t), c.expected)
            << c.row << "," << c.column << " at " << c.t;
    }
    // Without a ramp time the spot jumps at 1 s exactly, and without an end time it stays hot.
    auto step = parse_scene("heat:20:60:1");
    ASSERT_TRUE(step);
    EXPECT_DOUBLE_EQ(step->temperature(10, 14, 0.99), 20.0);
    EXPECT_DOUBLE_EQ(step->temperature(10, 14, 1.0), 60.0);
    EXPECT_DOUBLE_EQ(step->temperature(10, 14, 1e9), 60.0);
    // In order: no start time, a negative start, cooling at 2 s though the ramp lasts until 3 s,
    // one field too many, and a temperature that is not a number.
    for (const char *bad :
         {"heat:20:60", "heat:20:60:-1", "heat:20:60:1:2:2", "heat:20:60:1:2:9:1", "heat:20:x:1"}) {
        EXPECT_FALSE(parse_scene(bad)) << bad;
    }
}

}  // namespace
}  // namespace calvendra::sim
