// Random and perturbed images and frames (fixed seed) through extraction,
// temperatures and repair: no crash, no undefined behaviour (the sanitizer
// build runs this too), every field written, lists well formed, and the fast
// temperature code equal to the plain model bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"
#include "reference_model.h"

namespace {

using calvendra_test::Bits;
using calvendra_test::Eeprom;
using calvendra_test::Frame;
using calvendra_test::PlausibleEeprom;
using calvendra_test::RecordBytes;

// Each round builds an image and a frame, extracts the image into a record, checks the record and
// then runs the temperature and repair functions on it. CheckRecord has to come first, since it
// fills the record that CheckTemperatures reads. The random data come from this one generator, so
// a round's data depend on the draws before it: adding a draw, reordering calls or running one
// test alone changes what follows.
std::mt19937 &Rng() {
    static std::mt19937 rng(20261220);
    return rng;
}

uint16_t RandomWord() {
    return static_cast<uint16_t>(Rng()() & 0xFFFF);
}

Eeprom RandomEeprom() {
    Eeprom ee;
    std::generate(ee.begin(), ee.end(), RandomWord);
    return ee;
}

// A plausible image with a few words or bits changed at random.
Eeprom PerturbedEeprom() {
    Eeprom ee = PlausibleEeprom();
    const int changes = 1 + static_cast<int>(Rng()() % 8);
    for (int k = 0; k < changes; ++k) {
        // The same word can be hit twice, and two flips of one bit cancel, so the image may end up
        // with fewer changes than drawn.
        const int word = static_cast<int>(Rng()() % 832);
        if (Rng()() % 2 == 0) {
            ee[word] = RandomWord();
        } else {
            ee[word] ^= static_cast<uint16_t>(1u << (Rng()() % 16));
        }
    }
    return ee;
}

Frame RandomFrame(bool plausible) {
    Frame f;
    // Words not overwritten below stay random, even in a plausible frame.
    std::generate(f.begin(), f.end(), RandomWord);
    if (plausible) {
        for (int p = 0; p < 768; ++p) {
            f[p] = static_cast<uint16_t>(-200 + static_cast<int>(Rng()() % 1200));
        }
        f[768] = static_cast<uint16_t>(21000 + Rng()() % 1500);
        f[778] = static_cast<uint16_t>(5800 + Rng()() % 400);
        f[800] = static_cast<uint16_t>(1600 + Rng()() % 200);
        f[810] = static_cast<uint16_t>(-13100 + static_cast<int>(Rng()() % 300));
        // Keeps bits 10 to 12, the resolution and the chess flag, which the plain model reads.
        f[832] = static_cast<uint16_t>(f[832] & 0x1C00);
        f[833] = static_cast<uint16_t>(Rng()() % 2);
    } else if (Rng()() % 4 != 0) {
        f[833] = static_cast<uint16_t>(Rng()() % 2);  // mostly a real sub-page
    }
    return f;
}

// Accepts strictly ascending pixel numbers followed by filler to the end: 3, 700 and three fillers
// pass, while 700, 3 or a repeated 3 fails.
void ExpectWellFormedList(const uint16_t *list) {
    int used = 0;
    while (used < 5 && list[used] != MLX90640_NO_PIXEL) {
        EXPECT_LT(list[used], 768);
        if (used > 0) {
            EXPECT_LT(list[used - 1], list[used]);
        }
        ++used;
    }
    for (int k = used; k < 5; ++k) {
        EXPECT_EQ(list[k], MLX90640_NO_PIXEL);
    }
}

void CheckRecord(const Eeprom &ee, paramsMLX90640 &record) {
    paramsMLX90640 other;
    std::memset(&record, 0x00, sizeof record);
    // With opposite fill bytes, a field the extraction skips differs between the two records.
    std::memset(&other, 0xFF, sizeof other);
    const int status = MLX90640_ExtractParameters(ee.data(), &record);
    EXPECT_EQ(MLX90640_ExtractParameters(ee.data(), &other), status);
    // A failed ASSERT leaves only this function; the caller still runs CheckTemperatures before it
    // looks at HasFatalFailure.
    ASSERT_EQ(RecordBytes(record), RecordBytes(other)) << "a field keeps what it held before";
    // A failing status doesn't end the checks: the record must be complete and in range then too.
    EXPECT_TRUE(status == 0 || (status <= -3 && status >= -6)) << status;
    EXPECT_EQ(record.ct[0], -40);
    EXPECT_EQ(record.ct[4], 400);
    EXPECT_LE(record.ct[2], record.ct[3]);
    EXPECT_EQ(record.ksTo[4], -0.0002f);
    // 2 to the power 127 is the largest power of two a float holds; 128 would make the scale
    // infinite.
    EXPECT_LE(record.alphaScale, 127);
    EXPECT_LE(record.ktaScale, 127);
    EXPECT_LE(record.kvScale, 127);
    ExpectWellFormedList(record.brokenPixels);
    ExpectWellFormedList(record.outlierPixels);
    for (int k = 0; k < 5; ++k) {
        if (record.brokenPixels[k] != MLX90640_NO_PIXEL) {
            EXPECT_EQ(ee[64 + record.brokenPixels[k]], 0);
            // Unused outlier slots pass as well, because the broken entry was just seen not to be
            // filler.
            for (uint16_t outlier : record.outlierPixels) {
                EXPECT_NE(outlier, record.brokenPixels[k]);
            }
        }
    }
}

void CheckTemperatures(const Frame &f, const paramsMLX90640 &record, bool differential) {
    std::vector<float> to(768, 0.0f), image(768, 0.0f);
    const float ta = MLX90640_GetTa(f.data(), &record);
    // Runs from 0.5 to 0.995, so the division by emissivity stays defined.
    const float emissivity = 0.5f + static_cast<float>(Rng()() % 100) / 200.0f;
    MLX90640_CalculateTo(f.data(), &record, emissivity, ta, to.data());
    MLX90640_GetImage(f.data(), &record, image.data());
    if (differential) {
        std::vector<float> wantTo(768, 0.0f), wantImage(768, 0.0f);
        calvendra_test::RefCalculateTo(f.data(), record, emissivity, ta, wantTo.data());
        calvendra_test::RefGetImage(f.data(), record, wantImage.data());
        for (int p = 0; p < 768; ++p) {
            // Comparing bits lets identical NaN results pass, which == on floats would refuse, and
            // tells -0 from 0.
            ASSERT_EQ(Bits(to[p]), Bits(wantTo[p])) << "pixel " << p;
            ASSERT_EQ(Bits(image[p]), Bits(wantImage[p])) << "image pixel " << p;
        }
    }
    // Repair works in place, so it gets a copy and the original stays for comparison.
    std::vector<float> repaired = to;
    MLX90640_BadPixelsCorrection(record.brokenPixels, repaired.data(), 1, &record);
    MLX90640_BadPixelsCorrection(record.outlierPixels, repaired.data(), 1, &record);
    for (int p = 0; p < 768; ++p) {
        if (IsPixelBad(static_cast<uint16_t>(p), &record) == 0) {
            ASSERT_EQ(Bits(repaired[p]), Bits(to[p])) << "unlisted pixel " << p << " changed";
        }
    }
    // Entries may repeat, be out of order, exceed 767 or lack filler; nothing is asserted on the
    // outcome, the call just has to return.
    const uint16_t list[5] = {RandomWord(), static_cast<uint16_t>(Rng()() % 768),
                              static_cast<uint16_t>(Rng()() % 768), RandomWord(), RandomWord()};
    MLX90640_BadPixelsCorrection(list, repaired.data(), static_cast<int>(Rng()() % 3), &record);
}

TEST(Stress, RandomImagesAndFrames) {
    paramsMLX90640 record;
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("random round " + std::to_string(round));
        CheckRecord(RandomEeprom(), record);
        // Every tenth round, 150 in all, also runs the plain model.
        CheckTemperatures(RandomFrame(false), record, round % 10 == 0);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(Stress, PerturbedPlausibleImagesAndFrames) {
    paramsMLX90640 record;
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("perturbed round " + std::to_string(round));
        CheckRecord(PerturbedEeprom(), record);
        CheckTemperatures(RandomFrame(true), record, round % 10 == 0);
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
