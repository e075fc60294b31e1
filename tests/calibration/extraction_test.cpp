// Decoding of hand-built EEPROM images into the calibration record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"

namespace {

using calvendra_test::Eeprom;
using calvendra_test::Extract;
using calvendra_test::PixelWord;
using calvendra_test::PlausibleEeprom;
using calvendra_test::Put;
using calvendra_test::RecordBytes;

// An image with no deviating pixel and every scalar word zero.
Eeprom QuietEeprom() {
    // With all scale nibbles zero, row, column and pixel terms enter with factor 1, which lets the
    // tests below set one word and predict the result by hand.
    Eeprom ee{};
    for (int p = 0; p < MLX90640_PIXEL_COUNT; ++p) {
        // A zero word would mark the pixel as broken and the extraction would return -3, so each
        // pixel carries one harmless bit in its sensitivity part.
        ee[64 + p] = PixelWord(0, 0, 0, false) | 0x0100;  // a sensitivity bit, not the flag
    }
    return ee;
}

// Each listed word replaces the whole EEPROM word of the quiet image, so fields sharing that word
// change together and the check may look at several of them.
struct ScalarCase {
    const char *name;
    std::vector<std::pair<int, uint16_t>> words;
    std::function<void(const paramsMLX90640 &)> check;
};

TEST(ScalarParameters, DecodeFieldsOfTheWordMap) {
    const std::vector<ScalarCase> cases = {
        {"vdd lowest",
         {{51, 0x8000}},
         [](const paramsMLX90640 &r) {
             // The high byte is signed and multiplied by 32: -128 x 32 = -4096.
             EXPECT_EQ(r.kVdd, -4096);
             // The low byte is unsigned: (0 - 256) x 32 - 8192 = -16384. The highest byte, 255,
             // gives -8224 in the next case.
             EXPECT_EQ(r.vdd25, -16384);
         }},
        {"vdd highest",
         {{51, 0x7FFF}},
         [](const paramsMLX90640 &r) {
             EXPECT_EQ(r.kVdd, 4064);
             EXPECT_EQ(r.vdd25, -8224);
         }},
        {"ptat slopes negative",
         {{50, 0xFFFF}},
         [](const paramsMLX90640 &r) {
             // The upper six bits and the lower ten are separate signed fields, so an all-ones
             // word reads as -1 in both, over 4096 and over 8.
             EXPECT_EQ(r.KvPTAT, -1.0f / 4096);
             EXPECT_EQ(r.KtPTAT, -0.125f);
         }},
        {"ptat slopes largest",
         {{50, (31 << 10) | 511}},
         [](const paramsMLX90640 &r) {
             EXPECT_EQ(r.KvPTAT, 31.0f / 4096);
             EXPECT_EQ(r.KtPTAT, 511.0f / 8);
         }},
        {"ptat reference",
         {{49, 0xBEEF}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.vPTAT25, 0xBEEF); }},
        {"alphaPTAT high nibble set",
         {{16, 0xF000}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.alphaPTAT, 8.0f + 15.0f / 4); }},
        {"alphaPTAT ignores low bits",
         {{16, 0x0FFF}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.alphaPTAT, 8.0f); }},
        {"gain negative", {{48, 0xFFFF}}, [](const paramsMLX90640 &r) { EXPECT_EQ(r.gainEE, -1); }},
        {"gain lowest",
         {{48, 0x8000}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.gainEE, -32768); }},
        {"tgc and KsTa",
         {{60, 0x80FF}},
         [](const paramsMLX90640 &r) {
             // The low byte 0xFF is -1 over 32, and the high byte 0x80 is -128 over 8192, which is
             // -1/64.
             EXPECT_EQ(r.tgc, -1.0f / 32);
             EXPECT_EQ(r.KsTa, -1.0f / 64);
         }},
        {"tgc and KsTa largest",
         {{60, 0x7F7F}},
         [](const paramsMLX90640 &r) {
             EXPECT_EQ(r.tgc, 127.0f / 32);
             EXPECT_EQ(r.KsTa, 127.0f / 8192);
         }},
        {"resolution ignores bits 14-15",
         {{56, 0xF000}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.resolutionEE, 3); }},
        {"corners and ksTo",
         {{63, 0x3210}, {61, 0x80FF}, {62, 0x7F01}},
         [](const paramsMLX90640 &r) {
             // Bits 12-13 hold 3, so the step is 30. ct[2] is 1 x 30 and ct[3] adds 2 x 30 to it,
             // giving 90. The corners -40, 0 and 400 do not come from the image.
             const int16_t ct[5] = {-40, 0, 30, 90, 400};
             EXPECT_TRUE(std::equal(ct, ct + 5, r.ct));
             // The scale nibble is 0, which means a divisor of 2^8. The four slopes are the signed
             // bytes of words 61 and 62, low byte first.
             EXPECT_EQ(r.ksTo[0], -1.0f / 256);
             EXPECT_EQ(r.ksTo[1], -0.5f);
             EXPECT_EQ(r.ksTo[2], 1.0f / 256);
             EXPECT_EQ(r.ksTo[3], 127.0f / 256);
             // The last slope is a constant that no EEPROM word influences.
             EXPECT_EQ(r.ksTo[4], -0.0002f);
         }},
        {"corners ignore bits 14-15",
         {{63, 0xC000}},
         [](const paramsMLX90640 &r) {
             // If the two top bits leaked into the step, it would not be zero; the corner nibbles
             // are zero as well, so both middle corners stay at 0.
             const int16_t ct[5] = {-40, 0, 0, 0, 400};
             EXPECT_TRUE(std::equal(ct, ct + 5, r.ct));
         }},
        {"corners largest, ksTo smallest divisor",
         {{63, 0x3FFF}, {61, 0x0001}},
         [](const paramsMLX90640 &r) {
             // Largest step and nibbles: 15 x 30 = 450, and ct[3] adds another 450.
             EXPECT_EQ(r.ct[2], 450);
             EXPECT_EQ(r.ct[3], 900);
             EXPECT_EQ(r.ksTo[0], 1.0f / 8388608);  // 2^23
         }},
        {"cp offsets",
         {{58, (63 << 10) | 512}},
         [](const paramsMLX90640 &r) {
             // The second offset is stored as a signed six-bit difference to the first: 63 reads
             // as -1, so -512 - 1 = -513.
             EXPECT_EQ(r.cpOffset[0], -512);
             EXPECT_EQ(r.cpOffset[1], -513);
         }},
        {"cp offsets largest",
         {{58, (31 << 10) | 511}},
         [](const paramsMLX90640 &r) {
             EXPECT_EQ(r.cpOffset[0], 511);
             EXPECT_EQ(r.cpOffset[1], 542);
         }},
        {"cp alpha without ratio",
         {{57, 0x03FF}, {32, 0x0000}},
         [](const paramsMLX90640 &r) {
             // The ten-bit field reads as -1, and scale nibble 0 stands for 2^27. A zero ratio
             // field makes both sensitivities equal.
             EXPECT_EQ(r.cpAlpha[0], -1.0f / 134217728);  // 2^27
             EXPECT_EQ(r.cpAlpha[1], r.cpAlpha[0]);
         }},
        {"cp alpha ratio -32",
         {{57, (32 << 10) | 256}, {32, 0x1000}},
         [](const paramsMLX90640 &r) {
             // Scale nibble 1 raises the divisor to 2^28. The ratio field 32 reads as -32, and 1 -
             // 32/128 gives the factor 0.75.
             EXPECT_EQ(r.cpAlpha[0], 256.0f / 268435456);  // 2^28
             EXPECT_EQ(r.cpAlpha[1], 0.75f * r.cpAlpha[0]);
         }},
        {"cp Kta and Kv",
         {{59, 0x7F80}, {56, 0x0FF0}},
         [](const paramsMLX90640 &r) {
             // Both scale nibbles are 15, but the Kta exponent has 8 added and the Kv exponent
             // does not, hence 2^23 against 2^15.
             EXPECT_EQ(r.cpKta, -128.0f / 8388608);  // 2^23
             EXPECT_EQ(r.cpKv, 127.0f / 32768);      // 2^15
         }},
        {"chess calibration",
         {{10, 0xF7FF}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.calibrationModeEE, 0x80); }},
        {"interleaved calibration",
         {{10, 0x0800}},
         [](const paramsMLX90640 &r) { EXPECT_EQ(r.calibrationModeEE, 0); }},
        {"interleave corrections negative",
         {{53, 0xFFFF}},
         [](const paramsMLX90640 &r) {
             // The fields are 6, 5 and 5 bits wide from the low end, with divisors 16, 2 and 8;
             // all ones is -1 in each.
             EXPECT_EQ(r.ilChessC[0], -0.0625f);
             EXPECT_EQ(r.ilChessC[1], -0.5f);
             EXPECT_EQ(r.ilChessC[2], -0.125f);
         }},
        {"interleave corrections largest",
         {{53, (15 << 11) | (15 << 6) | 31}},
         [](const paramsMLX90640 &r) {
             EXPECT_EQ(r.ilChessC[0], 31.0f / 16);
             EXPECT_EQ(r.ilChessC[1], 7.5f);
             EXPECT_EQ(r.ilChessC[2], 15.0f / 8);
         }},
    };
    for (const ScalarCase &c : cases) {
        SCOPED_TRACE(c.name);
        Eeprom ee = QuietEeprom();
        for (const auto &word : c.words) {
            ee[word.first] = word.second;
        }
        int status = 1;
        const paramsMLX90640 record = Extract(ee, 0xA5, &status);
        // No case touches a pixel word, so the verdict must stay 0 whatever the scalar words hold.
        EXPECT_EQ(status, 0);
        c.check(record);
    }
}

TEST(ExtractionEntry, IgnoresUnmappedWordsAndBits) {
    const Eeprom plain = PlausibleEeprom();
    Eeprom noisy = plain;
    for (int word : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
        // The factor is odd, so after the cut to 16 bits each of these words is still non-zero and
        // therefore differs from the plain image.
        noisy[word] = static_cast<uint16_t>(0x9E37u * (word + 1));
    }
    noisy[10] ^= 0xF7FF;  // everything but the pattern bit
    noisy[56] ^= 0xC000;
    noisy[63] ^= 0xC000;
    EXPECT_EQ(RecordBytes(Extract(plain)), RecordBytes(Extract(noisy)));
}

TEST(ExtractionEntry, WritesEveryFieldAndLeavesTheImageAlone) {
    // The zero image ends with five broken pixels and the 0xFFFF image has the outlier flag set
    // everywhere, so the record must be completely written on failing verdicts too.
    const std::vector<Eeprom> images = {PlausibleEeprom(), Eeprom{}, [] {
                                            Eeprom all;
                                            all.fill(0xFFFF);
                                            return all;
                                        }()};
    for (const Eeprom &image : images) {
        const Eeprom copy = image;
        // A byte that the extraction left unwritten would keep its fill, and 0x00 and 0xFF could
        // not then compare equal.
        const std::string first = RecordBytes(Extract(image, 0x00));
        EXPECT_EQ(first, RecordBytes(Extract(image, 0xFF)));
        EXPECT_EQ(first, RecordBytes(Extract(image, 0xA5)));
        EXPECT_EQ(image, copy);
    }
}

TEST(OffsetParameters, SumsReferenceRowColumnAndPixelTerms) {
    Eeprom ee = QuietEeprom();
    Put(ee, 17, 0, 16, -100);
    ee[64 + 5] = PixelWord(-1, 0, 0, false);  // bits 10-15 = 0x3F
    ee[64 + 6] = PixelWord(31, 0, 0, false);  // 0x1F
    const paramsMLX90640 plain = Extract(ee);
    // All scale nibbles are still zero, so the pixel part counts once: -100 - 1 here and -100 + 31
    // for the next pixel.
    EXPECT_EQ(plain.offset[5], -101);
    EXPECT_EQ(plain.offset[6], -69);
    EXPECT_EQ(plain.offset[7], -100);

    Put(ee, 16, 8, 4, 4);   // row terms x 16
    Put(ee, 16, 4, 4, 3);   // column terms x 8
    Put(ee, 16, 0, 4, 2);   // pixel terms x 4
    Put(ee, 18, 4, 4, -3);  // occRow[1]
    Put(ee, 24, 8, 4, 5);   // occColumn[2]
    // Pixel 34 is row 1, column 2, the one place where both table entries set above meet a pixel
    // term; the sum is -100 - 48 + 40 - 8 = -116.
    ee[64 + 34] = PixelWord(-2, 0, 0, false);
    const paramsMLX90640 scaled = Extract(ee);
    EXPECT_EQ(scaled.offset[34], -100 - 3 * 16 + 5 * 8 - 2 * 4);
    EXPECT_EQ(scaled.offset[2], -100 + 5 * 8);
    EXPECT_EQ(scaled.offset[33], -100 - 3 * 16);
}

TEST(OffsetParameters, NibbleTablesAreSignedLeastSignificantFirst) {
    Eeprom ee = QuietEeprom();
    // The lowest nibble belongs to row 0 and 8 reads as -8, so pixels 0 to 31 shift while row 1
    // and row 3 do not.
    ee[18] = 0x0008;
    paramsMLX90640 r = Extract(ee);
    EXPECT_EQ(r.offset[0], -8);
    EXPECT_EQ(r.offset[31], -8);
    EXPECT_EQ(r.offset[32], 0);
    EXPECT_EQ(r.offset[3 * 32], 0);
    // The top nibble of the first word is row 3, and 7 is the largest positive entry.
    ee[18] = 0x7000;
    r = Extract(ee);
    EXPECT_EQ(r.offset[0], 0);
    EXPECT_EQ(r.offset[3 * 32 + 4], 7);
    ee[18] = 0;
    ee[31] = 0x9000;  // occColumn[31] = -7
    r = Extract(ee);
    EXPECT_EQ(r.offset[31], -7);
    // Pixel 767 is row 23, column 31, so a column entry has to reach the last row as well.
    EXPECT_EQ(r.offset[767], -7);
    EXPECT_EQ(r.offset[30], 0);
}

TEST(KtaParameters, ParityClassesComeFromTheirBytes) {
    Eeprom ee = QuietEeprom();
    // A class is 2 x (row % 2) + column % 2. Each word holds the two classes of one column parity,
    // even row in the high byte, which is why classes 0 and 2 share a word.
    ee[54] = (64 << 8) | 16;               // class 0 = 64, class 2 = 16
    ee[55] = ((0x100 - 32) << 8) | 8;      // class 1 = -32, class 3 = 8
    const paramsMLX90640 r = Extract(ee);  // values / 2^8, largest 0.25
    EXPECT_EQ(r.ktaScale, 8);
    const std::vector<std::pair<int, int>> expected = {{0, 64}, {1, -32},  {32, 16},
                                                       {33, 8}, {766, 16}, {767, 8}};
    for (const auto &e : expected) {
        EXPECT_EQ(r.kta[e.first], e.second) << "pixel " << e.first;
    }
}

TEST(KtaParameters, UniformClassesAndRoundingHalfAwayFromZero) {
    Eeprom ee = QuietEeprom();
    ee[54] = (16 << 8) | 16;
    ee[55] = (16 << 8) | 16;
    paramsMLX90640 r = Extract(ee);
    // 16/256 needs ten doublings to reach 64, two more than the 64/256 of the previous test.
    EXPECT_EQ(r.ktaScale, 10);
    EXPECT_TRUE(std::all_of(r.kta, r.kta + 768, [](int8_t k) { return k == 64; }));

    // Largest 127/256 doubles seven times to 63.5; the others scale to +-2.5.
    ee[54] = (127 << 8) | (0x100 - 5);
    // Class 1 is 5 and class 3 is 0. With the -5 of class 2 this gives a positive tie, a negative
    // tie and an exact zero.
    ee[55] = (5 << 8) | 0;
    r = Extract(ee);
    EXPECT_EQ(r.ktaScale, 7);
    EXPECT_EQ(r.kta[0], 64);
    // 2.5 has to become 3; truncation or rounding halves to even would give 2, and likewise -2 for
    // pixel 32.
    EXPECT_EQ(r.kta[1], 3);
    EXPECT_EQ(r.kta[32], -3);
    EXPECT_EQ(r.kta[33], 0);
}

TEST(KtaParameters, PixelPartIsScaledAndAddedToItsClass) {
    Eeprom ee = QuietEeprom();
    ee[54] = (20 << 8) | 20;
    ee[55] = (20 << 8) | 20;
    Put(ee, 56, 0, 4, 3);                      // pixel part x 8
    // Parts -4 and 3 are the two ends of the signed three-bit field.
    ee[64 + 40] = PixelWord(0, 0, -4, false);  // 20 - 32 = -12
    ee[64 + 41] = PixelWord(0, 0, 3, false);   // 20 + 24 = 44
    const paramsMLX90640 r = Extract(ee);      // largest 44 / 256
    EXPECT_EQ(r.ktaScale, 9);
    EXPECT_EQ(r.kta[40], -24);
    EXPECT_EQ(r.kta[41], 88);
    // This pixel has no part of its own, so it shows the bare class value: 20/256 x 2^9 = 40.
    EXPECT_EQ(r.kta[42], 40);
}

TEST(KvParameters, ParityClassesComeFromTheirNibbles) {
    Eeprom ee = QuietEeprom();
    // From the top nibble down the classes are 0, 2, 1, 3. The divisor is 2^0 here, so the largest
    // magnitude 8 needs three doublings to reach 64.
    ee[52] = 0x1811;  // classes 0, 1, 3 = 1; class 2 = -8
    paramsMLX90640 r = Extract(ee);
    EXPECT_EQ(r.kvScale, 3);
    for (int p : {0, 1, 33, 766 - 32, 767}) {
        EXPECT_EQ(r.kv[p], 8) << "pixel " << p;
    }
    // Odd rows with even columns, the class holding -8; its magnitude, not its sign, sets the
    // common scale.
    for (int p : {32, 34, 62, 766}) {
        EXPECT_EQ(r.kv[p], -64) << "pixel " << p;
    }
    ee[52] = 0x73E8;  // class 0 = 7, class 2 = 3, class 1 = -2, class 3 = -8
    Put(ee, 56, 8, 4, 2);
    r = Extract(ee);  // largest 8 / 4 doubles five times
    EXPECT_EQ(r.kvScale, 5);
    EXPECT_EQ(r.kv[0], 56);
    EXPECT_EQ(r.kv[1], -16);
    EXPECT_EQ(r.kv[32], 24);
    EXPECT_EQ(r.kv[33], -64);
}

TEST(AlphaParameters, UniformSensorGetsTheDocumentedScale) {
    Eeprom ee = QuietEeprom();
    for (int p = 0; p < 768; ++p) {
        // The sensitivity part is zero here, unlike in the quiet image, so alphaRef alone
        // determines the sensitivity.
        ee[64 + p] = PixelWord(0, 0, 0, false) | 0x0002;  // Kta bit only, keeps the word non-zero
    }
    ee[33] = 16384;  // S = 16384 / 2^30 = 2^-16
    const paramsMLX90640 r = Extract(ee);
    // One doubling fewer would give only 17179.87, so the scale stops at the first value that
    // reaches the upper half of the 16-bit range.
    EXPECT_EQ(r.alphaScale, 19);
    // 1e-6 x 2^16 x 2^19 = 34359.74
    EXPECT_TRUE(std::all_of(r.alpha, r.alpha + 768, [](uint16_t a) { return a == 34360; }));
}

TEST(AlphaParameters, CompensationPixelShareOnlyWithTgc) {
    Eeprom ee = PlausibleEeprom();
    Put(ee, 60, 0, 8, 0);  // tgc = 0
    const paramsMLX90640 base = Extract(ee);
    Put(ee, 57, 0, 16, 0x7C01);  // other compensation-pixel sensitivities
    const paramsMLX90640 otherCp = Extract(ee);
    // Confirms that the changed word really altered the decoded sensitivities; without that, equal
    // alpha tables would prove nothing.
    EXPECT_NE(base.cpAlpha[0], otherCp.cpAlpha[0]);
    EXPECT_TRUE(std::equal(base.alpha, base.alpha + 768, otherCp.alpha));
    // 64 / 32 = 2, so the compensation-pixel sensitivities are now subtracted from every pixel.
    Put(ee, 60, 0, 8, 64);  // tgc = 2
    const paramsMLX90640 withTgc = Extract(ee);
    EXPECT_FALSE(std::equal(base.alpha, base.alpha + 768, withTgc.alpha));
}

// The real-number definitions, evaluated in double, against the fixed-point
// record: each entry is within half a step of its scale (plus float rounding).
TEST(PixelParameters, PlausibleImageMatchesRealNumberDefinitions) {
    const Eeprom ee = PlausibleEeprom();
    int status = 1;
    const paramsMLX90640 r = Extract(ee, 0xA5, &status);
    ASSERT_EQ(status, 0);
    // Reads a signed table entry straight from the image, least significant nibble first, so the
    // expected values do not depend on the decoder under test.
    auto nibble = [&](int firstWord, int k) {
        const int v = (ee[firstWord + k / 4] >> (4 * (k % 4))) & 0xF;
        return v > 7 ? v - 16 : v;
    };
    auto signedBits = [](int v, int width) {
        return v >= (1 << (width - 1)) ? v - (1 << width) : v;
    };
    const double tgc = signedBits(ee[60] & 0xFF, 8) / 32.0;
    const double cpAlpha0 = signedBits(ee[57] & 0x3FF, 10) / std::ldexp(1.0, 35);
    const double cpAlpha1 = cpAlpha0 * (1 + signedBits(ee[57] >> 10, 6) / 128.0);

    double largestAlpha = 0;
    int largestKta = 0;
    int largestKv = 0;
    for (int p = 0; p < 768; ++p) {
        const int i = p / 32;
        const int j = p % 32;
        const int word = ee[64 + p];
        // The row, column and pixel weights are 2^8, 2^8 and 2^6, matching the scale nibbles 8, 8
        // and 6 of the image. The subtracted term is tgc times the mean of the two
        // compensation-pixel sensitivities.
        const double s = (ee[33] + nibble(34, i) * 256.0 + nibble(40, j) * 256.0 +
                          signedBits((word >> 4) & 0x3F, 6) * 64.0) /
                             std::ldexp(1.0, 38) -
                         tgc * (cpAlpha0 + cpAlpha1) / 2;
        const double alphaReal = 1e-6 / s * std::ldexp(1.0, r.alphaScale);
        EXPECT_NEAR(r.alpha[p], alphaReal, 0.5 + alphaReal * 1e-6) << "pixel " << p;
        largestAlpha = std::max(largestAlpha, double(r.alpha[p]));

        // Listed by class number, not in EEPROM byte order, which is 40, 36, 38, 34. The pixel
        // part counts four times and the divisor is 2^12.
        const int ktaClass[4] = {40, 38, 36, 34};
        const int split = 2 * (i % 2) + j % 2;
        const double ktaReal = (ktaClass[split] + signedBits((word >> 1) & 7, 3) * 4.0) / 4096.0 *
                               std::ldexp(1.0, r.ktaScale);
        EXPECT_NEAR(r.kta[p], ktaReal, 0.5 + 1e-5) << "pixel " << p;
        largestKta = std::max(largestKta, std::abs(int(r.kta[p])));

        const int kvClass[4] = {3, 2, 2, 4};
        EXPECT_NEAR(r.kv[p], kvClass[split] / 8.0 * std::ldexp(1.0, r.kvScale), 0.5)
            << "pixel " << p;
        largestKv = std::max(largestKv, std::abs(int(r.kv[p])));

        // Offsets are whole numbers with scale factors 4, 4 and 2, so they must match exactly,
        // without a tolerance.
        const int offsetReal =
            -70 + nibble(18, i) * 4 + nibble(24, j) * 4 + signedBits(word >> 10, 6) * 2;
        EXPECT_EQ(r.offset[p], offsetReal) << "pixel " << p;
    }
    // The comparisons above use the scale chosen by the record itself, so they would also pass
    // with a needlessly small one. These bounds require the largest entries to fill their integer
    // range, while Kta must still fit in a signed byte.
    EXPECT_GE(largestAlpha, 32767);
    EXPECT_GE(largestKta, 63);
    EXPECT_LE(largestKta, 127);
    EXPECT_GE(largestKv, 63);
}

TEST(ExtractionEntry, SecondDecodingOfTheSameImageIsIdentical) {
    const Eeprom ee = PlausibleEeprom();
    paramsMLX90640 record;
    // The second call finds a finished record instead of fill bytes, so any result that builds on
    // earlier content, such as a list that is appended to, would differ.
    std::memset(&record, 0x5A, sizeof record);
    MLX90640_ExtractParameters(ee.data(), &record);
    const std::string first = RecordBytes(record);
    MLX90640_ExtractParameters(ee.data(), &record);
    EXPECT_EQ(first, RecordBytes(record));
}

}  // namespace
