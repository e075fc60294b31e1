// Images that hold no usable calibration still decode, terminate and fill
// every field with the documented values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"

namespace {

using calvendra_test::Eeprom;
using calvendra_test::Extract;
using calvendra_test::PixelWord;
using calvendra_test::PlausibleEeprom;
using calvendra_test::Put;

template <typename T>
bool AllEqual(const T *values, T expected) {
    return std::all_of(values, values + MLX90640_PIXEL_COUNT, [&](T v) { return v == expected; });
}

// The viewer decodes this when the EEPROM dump failed.
TEST(DegenerateImages, AllZeroImage) {
    int status = 0;
    const paramsMLX90640 r = Extract(Eeprom{}, 0xA5, &status);
    EXPECT_EQ(status, -3);
    // Zero Kta and Kv: no scale search can reach its threshold; exponent 0.
    EXPECT_EQ(r.ktaScale, 0);
    EXPECT_EQ(r.kvScale, 0);
    EXPECT_TRUE(AllEqual<int8_t>(r.kta, 0));
    EXPECT_TRUE(AllEqual<int8_t>(r.kv, 0));
    // Zero sensitivity: an infinite reciprocal, saturated at exponent 0.
    EXPECT_EQ(r.alphaScale, 0);
    EXPECT_TRUE(AllEqual<uint16_t>(r.alpha, 65535));
    EXPECT_TRUE(AllEqual<int16_t>(r.offset, 0));
}

TEST(DegenerateImages, EveryNegativeSensitivityStopsTheAlphaSearch) {
    Eeprom ee = PlausibleEeprom();
    ee[33] = 0;                       // alphaRef
    for (int w = 34; w <= 47; ++w) {  // every row and column term -8
        ee[w] = 0x8888;
    }
    const paramsMLX90640 r = Extract(ee);
    EXPECT_EQ(r.alphaScale, 0);
    EXPECT_TRUE(AllEqual<uint16_t>(r.alpha, 0));
}

TEST(DegenerateImages, ValuesBeyondTheirFieldSaturate) {
    Eeprom ee = PlausibleEeprom();
    // Kta: pixel parts of -4 x 2^15 and 3 x 2^15 over 2^8 reach 63.4 at once.
    Put(ee, 56, 0, 4, 15);
    Put(ee, 56, 4, 4, 0);
    ee[64 + 100] = PixelWord(1, 1, -4, false);
    ee[64 + 101] = PixelWord(1, 1, 3, false);
    // Alpha: a pixel with a tiny positive sensitivity, one with a zero and one
    // with a negative one, against a sensor whose others are tiny too.
    ee[32] = 0xF000;  // sensitivities / 2^45, no row, column or pixel shift
    ee[33] = 2;
    for (int w = 34; w <= 47; ++w) {
        ee[w] = 0;
    }
    Put(ee, 60, 0, 8, 0);                       // tgc = 0
    ee[64 + 200] = PixelWord(1, -2, 1, false);  // 2 - 2 = 0
    ee[64 + 201] = PixelWord(1, -3, 1, false);  // negative
    for (int p = 0; p < 768; ++p) {
        if (p != 200 && p != 201) {
            ee[64 + p] = (ee[64 + p] & ~0x03F0) | 0x0000;  // sensitivity part 0
        }
    }
    const paramsMLX90640 r = Extract(ee);
    EXPECT_EQ(r.ktaScale, 0);
    EXPECT_EQ(r.kta[100], -128);
    EXPECT_EQ(r.kta[101], 127);
    EXPECT_EQ(r.alphaScale, 0);
    EXPECT_EQ(r.alpha[0], 65535);  // 1e-6 x 2^45 / 2 = 1.8e7
    EXPECT_EQ(r.alpha[200], 65535);
    EXPECT_EQ(r.alpha[201], 0);
}

// The alpha step reads tgc and cpAlpha from the record; whatever they hold,
// it ends and writes its fields.
TEST(DegenerateImages, AlphaStepWithUnusableRecordInputs) {
    const Eeprom ee = PlausibleEeprom();
    struct Case {
        const char *name;
        float tgc;
        float cpAlpha;
        uint16_t expectedAlpha;
        int expectedScale;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"NaN tgc", nan, 1e-9f, 0, 0},
        {"infinite share", inf, 1e-9f, 0, 0},
        {"huge negative share", -1e30f, 1.0f, 0, 127},  // tiny reciprocals: bounded search
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        paramsMLX90640 r;
        std::memset(&r, 0xA5, sizeof r);
        r.tgc = c.tgc;
        r.cpAlpha[0] = r.cpAlpha[1] = c.cpAlpha;
        ExtractAlphaParameters(ee.data(), &r);
        EXPECT_EQ(r.alphaScale, c.expectedScale);
        if (c.expectedScale == 0) {
            EXPECT_TRUE(AllEqual<uint16_t>(r.alpha, c.expectedAlpha));
        }
    }
}

TEST(DegenerateImages, AllOnesImage) {
    Eeprom ee;
    ee.fill(0xFFFF);
    int status = 0;
    const paramsMLX90640 r = Extract(ee, 0x00, &status);
    EXPECT_EQ(status, -4);  // every pixel word has the outlier bit
    EXPECT_EQ(r.outlierPixels[4], 4);
    EXPECT_LE(r.ktaScale, 127);
    EXPECT_LE(r.kvScale, 127);
}

}  // namespace
