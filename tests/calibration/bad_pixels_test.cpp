// Bad pixel repair, the median and the membership test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"

namespace {

using calvendra_test::Bits;
constexpr uint16_t kNone = MLX90640_NO_PIXEL;

// Builds a record that is zero except for its two lists. Unused entries must be padded with kNone,
// because a zero left there would name pixel 0.
paramsMLX90640 RecordWithLists(std::vector<uint16_t> broken, std::vector<uint16_t> outliers) {
    paramsMLX90640 r;
    std::memset(&r, 0, sizeof r);
    broken.resize(5, kNone);
    outliers.resize(5, kNone);
    std::copy(broken.begin(), broken.end(), r.brokenPixels);
    std::copy(outliers.begin(), outliers.end(), r.outlierPixels);
    return r;
}

// Distinct values everywhere, so every median names its sources.
std::vector<float> Scene() {
    std::vector<float> to(768);
    for (int p = 0; p < 768; ++p) {
        // The values run from 20 to 45 in quarter steps and repeat only after 101 pixels, so they
        // all differ within the 5 x 5 window around a pixel. Quarters and their pairwise means are
        // exact in a float, which is why EXPECT_EQ can compare them.
        to[p] = 20.0f + static_cast<float>((p * 37) % 101) * 0.25f;
    }
    return to;
}

// Pixels are numbered row by row, 32 to a row: (10, 10) is 330.
int At(int row, int col) {
    return row * 32 + col;
}

// Worked out here without GetMedian, so that the expected value does not depend on the library's
// own median.
float MiddleOfFour(float a, float b, float c, float d) {
    std::vector<float> v = {a, b, c, d};
    std::sort(v.begin(), v.end());
    return (v[1] + v[2]) * 0.5f;
}

TEST(BadPixelsCorrection, HealthyNeighbourhoodsUseTheFirstRing) {
    const int pixel = At(10, 10);
    const paramsMLX90640 r = RecordWithLists({uint16_t(pixel)}, {});
    const std::vector<float> scene = Scene();

    std::vector<float> chess = scene;
    MLX90640_BadPixelsCorrection(r.brokenPixels, chess.data(), 1, &r);
    // The chess call takes the four diagonal neighbours: 40.25, 33.5, 26.25 and 44.75 sort to a
    // middle pair of 33.5 and 40.25, so the repair is 36.875.
    EXPECT_EQ(chess[pixel],
              MiddleOfFour(scene[At(9, 9)], scene[At(9, 11)], scene[At(11, 9)], scene[At(11, 11)]));

    std::vector<float> interleaved = scene;
    MLX90640_BadPixelsCorrection(r.brokenPixels, interleaved.data(), 0, &r);
    // The interleaved call takes the left and right neighbours in the same row: (33.25 + 26.5) / 2
    // = 29.875.
    EXPECT_EQ(interleaved[pixel], (scene[At(10, 9)] + scene[At(10, 11)]) * 0.5f);

    // Only the listed pixel may be written; the other 767 have to come back unchanged from both
    // calls.
    for (int p = 0; p < 768; ++p) {
        if (p != pixel) {
            ASSERT_EQ(Bits(chess[p]), Bits(scene[p])) << "pixel " << p;
            ASSERT_EQ(Bits(interleaved[p]), Bits(scene[p])) << "pixel " << p;
        }
    }
}

// Pixel 0 has one diagonal neighbour inside the image, 33 at (1, 1), and one beside it in its row,
// 1. A single neighbour is copied as it is, and positions outside the image must not be read.
TEST(BadPixelsCorrection, CornerPixelTakesItsOnlyNeighbour) {
    const paramsMLX90640 r = RecordWithLists({0}, {});
    const std::vector<float> scene = Scene();
    std::vector<float> chess = scene, interleaved = scene;
    MLX90640_BadPixelsCorrection(r.brokenPixels, chess.data(), 1, &r);
    MLX90640_BadPixelsCorrection(r.brokenPixels, interleaved.data(), 2, &r);
    EXPECT_EQ(chess[0], scene[33]);
    EXPECT_EQ(interleaved[0], scene[1]);
}

TEST(BadPixelsCorrection, ListedPixelsNeverServeAsNeighbours) {
    // Two diagonal neighbours in the chess rule, one broken and one outlier.
    const int a = At(5, 5);
    const int b = At(6, 6);
    // Each call below repairs one list, yet must pass over pixels of both lists in the record. So
    // `a` is not a source for `b` even after its own repair, and each is left with three
    // neighbours, whose median is the middle one.
    const paramsMLX90640 r = RecordWithLists({uint16_t(a)}, {uint16_t(b)});
    const std::vector<float> scene = Scene();
    std::vector<float> to = scene;
    MLX90640_BadPixelsCorrection(r.brokenPixels, to.data(), 1, &r);
    MLX90640_BadPixelsCorrection(r.outlierPixels, to.data(), 1, &r);
    std::vector<float> a3 = {scene[At(4, 4)], scene[At(4, 6)], scene[At(6, 4)]};
    std::sort(a3.begin(), a3.end());
    EXPECT_EQ(to[a], a3[1]);
    std::vector<float> b3 = {scene[At(5, 7)], scene[At(7, 5)], scene[At(7, 7)]};
    std::sort(b3.begin(), b3.end());
    EXPECT_EQ(to[b], b3[1]);

    // Reversed call order gives the same repair.
    std::vector<float> reversed = scene;
    // Neither repair reads the other's pixel, so the order of the calls cannot matter.
    MLX90640_BadPixelsCorrection(r.outlierPixels, reversed.data(), 1, &r);
    MLX90640_BadPixelsCorrection(r.brokenPixels, reversed.data(), 1, &r);
    EXPECT_EQ(reversed, to);
}

TEST(BadPixelsCorrection, SurroundedPixelGoesToTheNextRing) {
    // All four diagonal neighbours of (10, 10) are listed; the next ring of the
    // same sub-page is at radius 2.
    const paramsMLX90640 r =
        RecordWithLists({uint16_t(At(10, 10)), uint16_t(At(9, 9)), uint16_t(At(9, 11))},
                        {uint16_t(At(11, 9)), uint16_t(At(11, 11))});
    const std::vector<float> scene = Scene();
    std::vector<float> to = scene;
    // Only the centre is to be repaired; the four diagonals are ruled out by the record's lists,
    // not by this one.
    const uint16_t list[5] = {uint16_t(At(10, 10)), kNone, kNone, kNone, kNone};
    MLX90640_BadPixelsCorrection(list, to.data(), 1, &r);
    std::vector<float> ring;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            // Of the 16 cells at radius 2, an even dx + dy keeps 8: the four corners and the four
            // straight above, below, left and right. The remainder of a negative odd sum is -1, so
            // the test against 0 holds for negative offsets too.
            if ((std::abs(dx) == 2 || std::abs(dy) == 2) && (dx + dy) % 2 == 0) {
                ring.push_back(scene[At(10 + dy, 10 + dx)]);
            }
        }
    }
    ASSERT_EQ(ring.size(), 8u);
    EXPECT_EQ(to[At(10, 10)], GetMedian(ring.data(), 8));
}

TEST(BadPixelsCorrection, NonFiniteNeighboursArePassedOver) {
    const int pixel = At(10, 10);
    const paramsMLX90640 r = RecordWithLists({uint16_t(pixel)}, {});
    std::vector<float> to = Scene();
    to[At(9, 9)] = std::numeric_limits<float>::quiet_NaN();
    to[At(9, 11)] = std::numeric_limits<float>::infinity();
    to[At(11, 9)] = -std::numeric_limits<float>::infinity();
    // Three of the four diagonals are unusable, so the last finite one is taken alone.
    const float expected = (to[At(11, 11)]);
    MLX90640_BadPixelsCorrection(r.brokenPixels, to.data(), 1, &r);
    EXPECT_EQ(to[pixel], expected);
    EXPECT_TRUE(std::isnan(to[At(9, 9)]));  // unlisted pixels stay as they are
}

// With NaN in every other pixel the search has to run out of rings and end, leaving the old 7
// instead of writing a NaN.
TEST(BadPixelsCorrection, NoUsableNeighbourKeepsTheValue) {
    const paramsMLX90640 r = RecordWithLists({100}, {});
    std::vector<float> to(768, std::numeric_limits<float>::quiet_NaN());
    to[100] = 7.0f;
    MLX90640_BadPixelsCorrection(r.brokenPixels, to.data(), 1, &r);
    EXPECT_EQ(to[100], 7.0f);
}

TEST(BadPixelsCorrection, ListEndsAtTheFirstEmptyEntry) {
    const paramsMLX90640 r = RecordWithLists({}, {});
    const std::vector<float> scene = Scene();

    // The record lists nothing here, so only the list passed in can mark a pixel.
    const uint16_t gap[5] = {5, kNone, 6, kNone, kNone};
    std::vector<float> to = scene;
    MLX90640_BadPixelsCorrection(gap, to.data(), 0, &r);
    EXPECT_EQ(to[6], scene[6]);
    // Pixel 6 is past the end of the list: not marked, it serves pixel 5.
    EXPECT_EQ(to[5], (scene[4] + scene[6]) * 0.5f);

    // An empty first entry makes the whole list empty, whatever follows it.
    const uint16_t empty[5] = {kNone, 5, 7, 9, 11};
    to = scene;
    MLX90640_BadPixelsCorrection(empty, to.data(), 1, &r);
    EXPECT_EQ(to, scene);

    // Numbers from 768 up lie outside the image and are skipped without ending the list, so pixel
    // 40 after them is still repaired.
    const uint16_t outOfRange[5] = {768, 9000, 40, kNone, kNone};
    to = scene;
    MLX90640_BadPixelsCorrection(outOfRange, to.data(), 1, &r);
    EXPECT_NE(to[40], scene[40]);

    // A null list, image or record must make the call return; getting past these three lines is
    // the test.
    MLX90640_BadPixelsCorrection(nullptr, to.data(), 1, &r);
    MLX90640_BadPixelsCorrection(gap, nullptr, 1, &r);
    MLX90640_BadPixelsCorrection(gap, to.data(), 1, nullptr);
}

TEST(Median, SortsInPlaceAndAveragesTheMiddlePair) {
    float one[1] = {4.5f};
    EXPECT_EQ(GetMedian(one, 1), 4.5f);
    float four[4] = {3, 1, 2, 4};
    EXPECT_EQ(GetMedian(four, 4), 2.5f);
    EXPECT_EQ(std::vector<float>(four, four + 4), (std::vector<float>{1, 2, 3, 4}));
    // An odd count gives the middle element, duplicates included: -1, 0, 5, 5, 9 yields 5.
    float five[5] = {9, -1, 5, 5, 0};
    EXPECT_EQ(GetMedian(five, 5), 5.0f);
}

TEST(Median, OfNothingIsNanAndTouchesNoValue) {
    for (const int n : {0, -1, -768}) {
        // values points into the middle, so a read before it would see 7.
        float guarded[3] = {7, 8, 9};
        EXPECT_TRUE(std::isnan(GetMedian(guarded + 1, n))) << "n = " << n;
        EXPECT_EQ(std::vector<float>(guarded, guarded + 3), (std::vector<float>{7, 8, 9}))
            << "n = " << n;
    }
}

TEST(IsPixelBad, MembershipOfEitherList) {
    // Uses the first and last pixel, 0 and 767, to cover both ends of the range; an entry of 0
    // counts as a pixel, not as an empty slot.
    const paramsMLX90640 r = RecordWithLists({3, 500}, {0, 767});
    for (int p = 0; p < 768; ++p) {
        const bool listed = p == 3 || p == 500 || p == 0 || p == 767;
        EXPECT_EQ(IsPixelBad(static_cast<uint16_t>(p), &r), listed ? 1 : 0) << "pixel " << p;
    }
}

}  // namespace
