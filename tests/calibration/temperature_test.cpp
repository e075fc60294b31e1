// Supply voltage, ambient and object temperatures, and the compensated image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"
#include "reference_model.h"

namespace {

using calvendra_test::Bits;
using calvendra_test::Eeprom;
using calvendra_test::Extract;
using calvendra_test::Frame;
using calvendra_test::PlausibleEeprom;
using calvendra_test::Put;

// Feeds hand-made frames and calibration records to the supply, ambient, object temperature and
// image functions and compares the results with worked numbers or with the plain model. A test
// typically extracts a record from the plausible image, changes the few fields it is about and
// builds its frame with PlausibleFrame, which packs this bit and the resolution through Control.
// Where a difference is only a matter of rounding, the test searches for inputs that show it and
// fails if it finds none. Records and frames are local, so the tests don't depend on each other's
// order.
constexpr uint16_t kChessBit = 0x1000;

// Stores a signed reading as two's complement: -55 becomes 0xFFC9.
uint16_t Word(int value) {
    return static_cast<uint16_t>(value & 0xFFFF);
}

// The resolution must be 0 to 3: 2 gives 0x0800, but 4 would shift into 0x1000, the chess bit.
uint16_t Control(bool chess, int resolution) {
    return static_cast<uint16_t>((chess ? kChessBit : 0) | (resolution << 10));
}

// A frame that a healthy sensor near room temperature would deliver.
Frame PlausibleFrame(bool chess, int resolution, int subPage) {
    Frame f{};
    for (int p = 0; p < 768; ++p) {
        // Spreads the readings over -40 to 259; 37 and 300 share no factor, so a value returns
        // only after 300 pixels.
        f[p] = Word(-40 + (p * 37) % 300);
    }
    f[768] = 21843;  // ptatArt
    f[776] = Word(-55);
    f[778] = 6100;  // gain
    f[800] = 1700;  // ptat
    f[808] = Word(-52);
    f[810] = Word(-12960);
    f[832] = Control(chess, resolution);
    f[833] = static_cast<uint16_t>(subPage);
    return f;
}

// With vdd25 zero and kVdd 1, the voltage is just the scaled reading plus 3.3. kVdd is a divisor
// and can't stay zero.
paramsMLX90640 VddRecord() {
    paramsMLX90640 r;
    std::memset(&r, 0, sizeof r);
    r.kVdd = 1;
    r.resolutionEE = 2;
    return r;
}

TEST(SupplyVoltage, ResolutionCorrectionAndSignedReading) {
    struct Case {
        int resolution;
        uint16_t word;
        float expected;
    };
    // The factor is 4 / 2^resolution: reading 100 gives 400 + 3.3 at resolution 0 and 50 + 3.3 at
    // resolution 3. 0xFFFF is -1, hence 2.3.
    const Case cases[] = {
        {2, 100, 103.3f},       {0, 100, 403.3f},  {3, 100, 53.3f},       {1, 100, 203.3f},
        {2, 0x8000, -32764.7f}, {2, 0xFFFF, 2.3f}, {2, 0x7FFF, 32770.3f},
    };
    paramsMLX90640 r = VddRecord();
    for (const Case &c : cases) {
        Frame f{};
        f[810] = c.word;
        f[832] = Control(true, c.resolution);
        EXPECT_EQ(MLX90640_GetVdd(f.data(), &r), c.expected)
            << "resolution " << c.resolution << " word " << c.word;
    }
}

TEST(SupplyVoltage, NominalReadingGivesTheFloatNearest3Point3) {
    paramsMLX90640 r = VddRecord();
    // The reading below equals vdd25, so the slope divides zero and only the rounded 3.3 is left.
    r.kVdd = -3200;
    r.vdd25 = -12992;
    Frame f{};
    f[810] = Word(-12992);
    f[832] = Control(true, 2);
    const float vdd = MLX90640_GetVdd(f.data(), &r);
    EXPECT_EQ(Bits(vdd), Bits(3.3f));
    EXPECT_NE(static_cast<double>(vdd), 3.3);
    EXPECT_EQ(Bits(MLX90640_GetVdd(f.data(), &r)), Bits(vdd));
}

// At the nominal supply the float vdd is 3.3f, so vdd - 3.3 must be taken in
// double (about -4.8e-8): a float difference would be exactly 0.
TEST(AmbientTemperature, SupplyDifferenceIsTakenInDouble) {
    const paramsMLX90640 r = Extract(PlausibleEeprom());
    Frame f = PlausibleFrame(true, 2, 0);
    f[810] = Word(r.vdd25);
    ASSERT_EQ(Bits(MLX90640_GetVdd(f.data(), &r)), Bits(3.3f));
    // Search ptat readings for one where the precision of the difference shows.
    bool sensitive = false;
    // So small a difference can vanish in later rounding, so one reading would prove little; the
    // loop stops at the first that shows it.
    for (int ptat = 1500; ptat < 1900 && !sensitive; ++ptat) {
        f[800] = static_cast<uint16_t>(ptat);
        const float ta = MLX90640_GetTa(f.data(), &r);
        EXPECT_EQ(Bits(ta), Bits(calvendra_test::RefTa(f.data(), r))) << "ptat " << ptat;
        const float ptatF = static_cast<float>(ptat);
        const float art = ptatF / (ptatF * r.alphaPTAT + static_cast<float>(f[768])) * 262144.0f;
        // A zero difference makes the divisor exactly 1.0, which is what this line divides by.
        const float naive = static_cast<float>(double(art) / 1.0 - r.vPTAT25) / r.KtPTAT + 25.0f;
        sensitive = Bits(naive) != Bits(ta);
    }
    // Without this the test could pass without having exercised the precision.
    EXPECT_TRUE(sensitive) << "no reading where a float difference would differ";
    EXPECT_EQ(Bits(MLX90640_GetTa(f.data(), &r)), Bits(MLX90640_GetTa(f.data(), &r)));
}

TEST(AmbientTemperature, PlausibleFrameIsNearRoomTemperature) {
    const paramsMLX90640 r = Extract(PlausibleEeprom());
    const Frame f = PlausibleFrame(true, 2, 0);
    const float ta = MLX90640_GetTa(f.data(), &r);
    EXPECT_GT(ta, 15.0f);
    EXPECT_LT(ta, 40.0f);
}

struct FrameVariant {
    const char *name;
    bool chess;
    int resolution;
    int subPage;
    bool interleavedCalibration;
    float emissivity;
    float trOffset;  // reflected temperature relative to Ta
};

// The first two and the last match frame pattern and calibration, so no interleave correction
// applies; the other three mismatch them in both directions.
const FrameVariant kVariants[] = {
    {"chess sub-page 0", true, 2, 0, false, 1.0f, 0.0f},
    {"chess sub-page 1", true, 2, 1, false, 1.0f, 0.0f},
    {"interleaved sub-page 0", false, 2, 0, false, 1.0f, 0.0f},
    {"interleaved sub-page 1", false, 3, 1, false, 0.95f, 8.0f},
    {"chess on interleaved calibration", true, 0, 1, true, 0.9f, -5.0f},
    {"interleaved on interleaved calibration", false, 1, 0, true, 1.0f, 0.0f},
};

// Hoisting, reciprocals and the sub-page walk must not change a single bit.
TEST(ObjectTemperature, MatchesThePlainModelBitForBit) {
    for (const FrameVariant &v : kVariants) {
        SCOPED_TRACE(v.name);
        Eeprom ee = PlausibleEeprom();
        if (v.interleavedCalibration) {
            ee[10] = 0x0800;
        }
        const paramsMLX90640 r = Extract(ee);
        const Frame f = PlausibleFrame(v.chess, v.resolution, v.subPage);
        const float tr = MLX90640_GetTa(f.data(), &r) + v.trOffset;
        // Both buffers start alike, so the untouched half compares equal and a stray write shows.
        std::vector<float> got(768, -999.0f), want(768, -999.0f);
        MLX90640_CalculateTo(f.data(), &r, v.emissivity, tr, got.data());
        calvendra_test::RefCalculateTo(f.data(), r, v.emissivity, tr, want.data());
        std::vector<float> image(768, -999.0f), wantImage(768, -999.0f);
        MLX90640_GetImage(f.data(), &r, image.data());
        calvendra_test::RefGetImage(f.data(), r, wantImage.data());
        for (int p = 0; p < 768; ++p) {
            ASSERT_EQ(Bits(got[p]), Bits(want[p]))
                << "pixel " << p << ": " << got[p] << " vs " << want[p];
            ASSERT_EQ(Bits(image[p]), Bits(wantImage[p])) << "image pixel " << p;
        }
    }
}

TEST(ObjectTemperature, WritesExactlyTheFramesSubPage) {
    const paramsMLX90640 r = Extract(PlausibleEeprom());
    for (bool chess : {true, false}) {
        // 2 and 0xFFFF match no pixel, so both functions must leave the buffers as they were.
        for (int subPage : {0, 1, 2, 0xFFFF}) {
            const Frame f = PlausibleFrame(chess, 2, subPage);
            const float sentinel = -12345.0f;
            std::vector<float> to(768, sentinel), image(768, sentinel);
            MLX90640_CalculateTo(f.data(), &r, 1.0f, 25.0f, to.data());
            MLX90640_GetImage(f.data(), &r, image.data());
            for (int p = 0; p < 768; ++p) {
                const int row = p / 32;
                const int col = p % 32;
                const int pattern = chess ? (row + col) % 2 : row % 2;
                const bool mine = pattern == subPage;
                // A NaN also differs from the sentinel, so this tests for a write, not for a
                // sensible temperature.
                EXPECT_EQ(to[p] != sentinel, mine) << (chess ? "chess" : "interleaved")
                                                   << " sub-page " << subPage << " pixel " << p;
                EXPECT_EQ(image[p] != sentinel, mine) << "image pixel " << p;
            }
        }
    }
}

TEST(ObjectTemperature, InterleaveCorrectionsOnlyWhenPatternsDiffer) {
    const paramsMLX90640 base = Extract(PlausibleEeprom());  // chess calibration
    paramsMLX90640 changed = base;
    changed.ilChessC[0] = 1.5f;
    changed.ilChessC[1] = 0.25f;
    changed.ilChessC[2] = 0.5f;
    for (int subPage : {0, 1}) {
        const Frame chess = PlausibleFrame(true, 2, subPage);
        std::vector<float> a(768, 0.0f), b(768, 0.0f);
        MLX90640_CalculateTo(chess.data(), &base, 1.0f, 25.0f, a.data());
        MLX90640_CalculateTo(chess.data(), &changed, 1.0f, 25.0f, b.data());
        // Frame and calibration are both chess, so the three coefficients must not change a single
        // byte.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), 768 * sizeof(float)), 0);
    }

    // Interleaved frame on the chess calibration: with tgc = 0 and alpha = 1
    // the image shows the correction itself, -c2 in even rows, +c2 in odd
    // rows, minus c1 times the conversion pattern; c0 then plays no part.
    paramsMLX90640 zero = base;
    // Without tgc the compensation pixels drop out, and ilChessC[0] with them.
    zero.tgc = 0.0f;
    std::fill(zero.alpha, zero.alpha + 768, uint16_t{1});
    std::fill(zero.offset, zero.offset + 768, int16_t{0});
    zero.ilChessC[0] = zero.ilChessC[1] = zero.ilChessC[2] = 0.0f;
    paramsMLX90640 corrected = zero;
    corrected.ilChessC[0] = 3.0f;
    corrected.ilChessC[1] = 0.25f;
    corrected.ilChessC[2] = 0.5f;
    // Values for columns 0 to 3 of an even row; odd rows take the opposite sign.
    const int conversionEvenRow[4] = {0, -1, 0, 1};
    for (int subPage : {0, 1}) {
        Frame f = PlausibleFrame(false, 2, subPage);
        f[778] = 6000;  // gain exactly 1
        std::vector<float> plain(768, 0.0f), withCorrection(768, 0.0f);
        MLX90640_GetImage(f.data(), &zero, plain.data());
        MLX90640_GetImage(f.data(), &corrected, withCorrection.data());
        for (int p = 0; p < 768; ++p) {
            const int row = p / 32;
            if (row % 2 != subPage) {
                continue;
            }
            const int conversion = conversionEvenRow[p % 4] * (row % 2 == 0 ? 1 : -1);
            // Row 0, column 1: -0.5 - 0.25 * -1 = -0.25. Row 1, column 1: 0.5 - 0.25 * 1 = 0.25.
            const float expected = (row % 2 == 0 ? -0.5f : 0.5f) - 0.25f * float(conversion);
            // Exact equality holds because the readings are integers at gain 1 with no offset, and
            // quarters are exact in a float.
            EXPECT_EQ(withCorrection[p] - plain[p], expected) << "pixel " << p;
        }
    }
}

TEST(ObjectTemperature, ChessOffsetCorrectionEntersOnlySubPage1CompensationPixel) {
    Eeprom ee = PlausibleEeprom();
    ee[10] = 0x0800;  // interleaved calibration, so a chess frame differs
    const paramsMLX90640 base = Extract(ee);
    paramsMLX90640 changed = base;
    // The change reaches the image through tgc, so the test needs a record where tgc isn't zero.
    changed.ilChessC[0] = base.ilChessC[0] + 1.0f;
    for (int subPage : {0, 1}) {
        const Frame f = PlausibleFrame(true, 2, subPage);
        std::vector<float> a(768, 0.0f), b(768, 0.0f);
        MLX90640_GetImage(f.data(), &base, a.data());
        MLX90640_GetImage(f.data(), &changed, b.data());
        const bool same = std::memcmp(a.data(), b.data(), 768 * sizeof(float)) == 0;
        EXPECT_EQ(same, subPage == 0) << "sub-page " << subPage;
    }
}

// Below 0 degC the final step uses ct[0] and ksTo[0], while alphaCorrR[0] is
// built with the constant 40: a record whose ct[0] is not -40 shows both.
TEST(ObjectTemperature, RangeZeroUsesCtZeroButBuildsItsCorrectionWith40) {
    paramsMLX90640 r = Extract(PlausibleEeprom());
    r.ksTo[0] = -0.01f;
    Frame f = PlausibleFrame(true, 2, 0);
    for (int p = 0; p < 768; ++p) {
        f[p] = Word(-400);  // a cold scene
    }
    const float tr = MLX90640_GetTa(f.data(), &r);
    std::vector<float> standard(768, 0.0f), moved(768, 0.0f), want(768, 0.0f);
    MLX90640_CalculateTo(f.data(), &r, 1.0f, tr, standard.data());
    // These two checks keep the scene between -40 and 0, where moving ct[0] has an effect.
    ASSERT_LT(standard[0], 0.0f);
    ASSERT_GT(standard[0], -40.0f);
    // At an object temperature of -20 the final factor goes from 1 - 0.01 * 20 = 0.8 to 1 - 0.01 *
    // 80 = 0.2, while alphaCorrR[0] stays 1 / 0.6.
    r.ct[0] = -100;
    MLX90640_CalculateTo(f.data(), &r, 1.0f, tr, moved.data());
    calvendra_test::RefCalculateTo(f.data(), r, 1.0f, tr, want.data());
    EXPECT_NE(standard[0], moved[0]);
    // In odd rows the even columns are off this sub-page; there zero is compared with zero.
    for (int p = 0; p < 768; p += 2) {
        EXPECT_EQ(Bits(moved[p]), Bits(want[p])) << "pixel " << p;
    }
}

// A first estimate exactly on a corner temperature belongs to the upper
// range. Search the reflected temperature for a pixel whose first estimate
// lands exactly on ct[3], where range 2 and range 3 round differently.
TEST(ObjectTemperature, CornerTemperatureFallsIntoTheUpperRange) {
    paramsMLX90640 r = Extract(PlausibleEeprom());
    r.ct[2] = 20;
    r.ct[3] = 40;
    // The ranges meet at 40: range 2 multiplies by 1 - 0.003 * (40 - 20) = 0.94, and range 3 has
    // the same 0.94 inside alphaCorrR[3] and a final factor of 1. They differ only in rounding, so
    // the search needs exact hits.
    r.ksTo[2] = -0.003f;
    r.ksTo[3] = 0.002f;
    Frame f = PlausibleFrame(true, 2, 0);
    calvendra_test::RefOptions lower;
    lower.strictRanges = false;
    int found = 0;
    for (int p = 0; p < 768 && found < 3; p += 2) {
        for (int word = 400; word < 1600 && found < 3; word += 7) {
            f[p] = Word(word);
            // Returns the estimate before refinement, since the finished temperature no longer
            // shows which range was chosen.
            auto first = [&](float tr) {
                float estimate = 0.0f;
                calvendra_test::RefOptions options;
                options.firstEstimate = &estimate;
                calvendra_test::RefPixelTo(f.data(), r, 0.8f, tr, p, options);
                return estimate;
            };
            // Bisect the reflected temperature to where the estimate reaches 40.
            float low = -60.0f, high = 120.0f;
            // Both ends on the same side of 40 leave nothing to bisect; go on to the next reading.
            if ((first(low) < 40.0f) == (first(high) < 40.0f)) {
                continue;
            }
            const bool risingWithTr = first(high) >= 40.0f;
            // Each step keeps the crossing between low and high. Forty halvings would shrink 180
            // to about 1.6e-10, far finer than the float spacing near 40, so few floats are left
            // to walk.
            for (int step = 0; step < 40; ++step) {
                const float mid = 0.5f * (low + high);
                ((first(mid) < 40.0f) == risingWithTr ? low : high) = mid;
            }
            // Visits each float from low to high one by one; 1e9f just gives the upward direction.
            for (float tr = low; tr <= high; tr = std::nextafter(tr, 1e9f)) {
                if (first(tr) != 40.0f) {
                    continue;
                }
                const float upper = calvendra_test::RefPixelTo(f.data(), r, 0.8f, tr, p);
                const float lowerRange =
                    calvendra_test::RefPixelTo(f.data(), r, 0.8f, tr, p, lower);
                if (Bits(upper) == Bits(lowerRange)) {
                    continue;  // both ranges happen to round alike here
                }
                std::vector<float> to(768, 0.0f);
                MLX90640_CalculateTo(f.data(), &r, 0.8f, tr, to.data());
                EXPECT_EQ(Bits(to[p]), Bits(upper)) << "pixel " << p << " tr " << tr;
                ++found;
            }
        }
    }
    // Counts hits that separate the two ranges; with none, no comparison above has run.
    EXPECT_GT(found, 0) << "no first estimate landed on the corner";
}

TEST(ObjectTemperature, NegativeRadicandSpoilsOnlyItsPixel) {
    const paramsMLX90640 r = Extract(PlausibleEeprom());
    Frame f = PlausibleFrame(true, 2, 0);
    // The lowest reading a word can hold; the sum under the root goes negative and the root is
    // NaN.
    f[0] = Word(-32768);  // far below the background radiation
    std::vector<float> to(768, 0.0f);
    MLX90640_CalculateTo(f.data(), &r, 1.0f, 25.0f, to.data());
    EXPECT_TRUE(std::isnan(to[0]));
    for (int p = 2; p < 768; p += 2) {
        if ((p / 32 + p % 32) % 2 == 0) {
            EXPECT_TRUE(std::isfinite(to[p])) << "pixel " << p;
        }
    }
}

}  // namespace
