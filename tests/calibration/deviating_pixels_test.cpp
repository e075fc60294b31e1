// Broken and outlier pixel lists and the extraction verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"

namespace {

using calvendra_test::Eeprom;
using calvendra_test::Extract;
using calvendra_test::PlausibleEeprom;
using List = std::array<uint16_t, 5>;
// Marks a list slot that holds no pixel. Expected lists are padded with it to five entries, so a
// stray extra entry fails the comparison just as a missing one does.
constexpr uint16_t kNone = MLX90640_NO_PIXEL;

// Copies a raw record array into a value type, so one comparison covers the entries, their order
// and the empty slots. The pointer must reach at least five elements.
List ToList(const uint16_t *entries) {
    return {entries[0], entries[1], entries[2], entries[3], entries[4]};
}

// The pixels to mark may be given in any order, but the two List members state the expected record
// content in ascending pixel order.
struct DeviatingCase {
    std::string name;
    std::vector<int> broken;
    std::vector<int> outliers;
    int result;
    List brokenList;
    List outlierList;
};

Eeprom WithDeviating(const std::vector<int> &broken, const std::vector<int> &outliers) {
    // The base image must not contain a zero pixel word, which would count as broken. Its three
    // part patterns first reach zero together at p = 839, beyond the last pixel, 767.
    Eeprom ee = PlausibleEeprom();
    // Outliers are flagged before broken pixels are zeroed, because zeroing replaces the whole
    // word: a pixel named in both sets loses its flag and ends up broken only.
    for (int p : outliers) {
        ee[64 + p] |= 0x0001;
    }
    for (int p : broken) {
        ee[64 + p] = 0x0000;
    }
    return ee;
}

TEST(DeviatingPixels, ListsAndVerdicts) {
    // Expected verdicts are -3 at a fifth broken pixel, -4 at a fifth outlier, -5 for three broken
    // plus two outliers, and -6 for a neighbouring pair. The scan goes upwards and ends when
    // either list is full: outlier 40 ends it before broken pixel 700, and broken pixel 350 ends
    // it before 450 and 600.
    std::vector<DeviatingCase> cases = {
        {"none",
         {},
         {},
         0,
         {kNone, kNone, kNone, kNone, kNone},
         {kNone, kNone, kNone, kNone, kNone}},
        {"two far apart",
         {200, 100},
         {},
         0,
         {100, 200, kNone, kNone, kNone},
         {kNone, kNone, kNone, kNone, kNone}},
        {"broken 31 beside outlier 32 across the row end",
         {31},
         {32},
         -6,
         {31, kNone, kNone, kNone, kNone},
         {32, kNone, kNone, kNone, kNone}},
        {"outliers at both ends of a row",
         {},
         {0, 31},
         -6,
         {kNone, kNone, kNone, kNone, kNone},
         {0, 31, kNone, kNone, kNone}},
        {"three broken two outliers apart",
         {100, 200, 300},
         {400, 500},
         -5,
         {100, 200, 300, kNone, kNone},
         {400, 500, kNone, kNone, kNone}},
        {"five outliers stop the scan",
         {700},
         {0, 10, 20, 30, 40},
         -4,
         {kNone, kNone, kNone, kNone, kNone},
         {0, 10, 20, 30, 40}},
        {"six broken",
         {5, 50, 150, 250, 350, 450},
         {600},
         -3,
         {5, 50, 150, 250, 350},
         {kNone, kNone, kNone, kNone, kNone}},
        {"five broken with an outlier below",
         {5, 50, 150, 250, 350},
         {20},
         -3,
         {5, 50, 150, 250, 350},
         {20, kNone, kNone, kNone, kNone}},
        {"four of which two adjacent",
         {100, 300},
         {500, 533},
         -6,
         {100, 300, kNone, kNone, kNone},
         {500, 533, kNone, kNone, kNone}},
        {"broken above an outlier one row earlier",
         {131},
         {100},
         -6,
         {131, kNone, kNone, kNone, kNone},
         {100, kNone, kNone, kNone, kNone}},
        {"four none adjacent",
         {100, 300},
         {500, 600},
         0,
         {100, 300, kNone, kNone, kNone},
         {500, 600, kNone, kNone, kNone}},
    };
    // Broken pixel 100 with a second broken pixel around it.
    const List noOutliers = {kNone, kNone, kNone, kNone, kNone};
    // The first eight candidates differ from 100 by 1, 31, 32 or 33, the last four by 2, 30, 34 or
    // 64, so both edges of each adjacent band are probed.
    for (int second : {101, 99, 132, 68, 131, 133, 67, 69, 102, 130, 134, 164}) {
        const bool adjacent = second < 102 || (second > 130 && second < 134);
        // The scan records pixels in ascending order, so second = 68 must give 68, 100 although
        // the case below names 100 first.
        const List broken = {uint16_t(std::min(100, second)), uint16_t(std::max(100, second)),
                             kNone, kNone, kNone};
        cases.push_back({"second broken " + std::to_string(second),
                         {100, second},
                         {},
                         adjacent ? -6 : 0,
                         broken,
                         noOutliers});
    }
    for (const DeviatingCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Eeprom ee = WithDeviating(c.broken, c.outliers);
        // Starts at a value that no case expects.
        int status = 1;
        // The 0x33 fill shows that empty slots are really written: an untouched slot would read
        // 0x3333 instead of the marker.
        const paramsMLX90640 r = Extract(ee, 0x33, &status);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(ToList(r.brokenPixels), c.brokenList);
        EXPECT_EQ(ToList(r.outlierPixels), c.outlierList);
    }
}

TEST(DeviatingPixels, PixelWordMarkers) {
    Eeprom ee = PlausibleEeprom();
    ee[64 + 10] = 0x0001;  // outlier
    ee[64 + 20] = 0x0000;  // broken
    // Only the lowest Kta bit is set, so the word is neither zero nor flagged, which makes it the
    // smallest ordinary pixel word.
    ee[64 + 30] = 0x0002;  // nothing
    const paramsMLX90640 r = Extract(ee);
    EXPECT_EQ(r.outlierPixels[0], 10);
    EXPECT_EQ(r.outlierPixels[1], kNone);
    EXPECT_EQ(r.brokenPixels[0], 20);
    EXPECT_EQ(r.brokenPixels[1], kNone);
    EXPECT_EQ(IsPixelBad(30, &r), 0);
}

TEST(DeviatingPixels, FiveBrokenStillDecodesEverythingElse) {
    const Eeprom healthy = PlausibleEeprom();
    const Eeprom ee = WithDeviating({10, 100, 200, 300, 400}, {});
    int status = 0;
    // This record starts from a different fill than the reference below, so matching fields cannot
    // be leftover bytes.
    const paramsMLX90640 broken = Extract(ee, 0x11, &status);
    EXPECT_EQ(status, -3);
    const paramsMLX90640 reference = Extract(healthy);
    EXPECT_EQ(broken.gainEE, reference.gainEE);
    EXPECT_EQ(broken.KtPTAT, reference.KtPTAT);
    EXPECT_EQ(broken.ilChessC[2], reference.ilChessC[2]);
    // Pixels 767 and 500 lie above 400, where the fifth broken pixel ends the scan, so they show
    // that decoding goes on after the failure.
    EXPECT_EQ(broken.offset[767], reference.offset[767]);
    EXPECT_EQ(broken.kta[500], reference.kta[500]);
}

TEST(DeviatingPixels, AllZeroImageStopsAtTheFifthBrokenPixel) {
    int status = 0;
    // Every pixel word is zero here, so the list fills with the first five pixel numbers.
    const paramsMLX90640 r = Extract(Eeprom{}, 0x77, &status);
    EXPECT_EQ(status, -3);
    EXPECT_EQ(ToList(r.brokenPixels), (List{0, 1, 2, 3, 4}));
    EXPECT_EQ(ToList(r.outlierPixels), (List{kNone, kNone, kNone, kNone, kNone}));
}

TEST(DeviatingPixels, AdjacencyIsByPixelNumberDifference) {
    struct Pair {
        int a, b, expected;
    };
    // Differences of 0, 1, 31, 32 and 33 count as adjacent in either order. Row ends get no
    // special treatment, so 0 and 31 match. Pixel numbers are not range-checked either: 65535 and
    // 65503 differ by 32 and match, while 65535 and 0 do not wrap round to a difference of 1.
    const Pair pairs[] = {{5, 5, -6},    {0, 767, 0},   {767, 734, -6},    {734, 767, -6},
                          {31, 32, -6},  {0, 31, -6},   {31, 0, -6},       {32, 0, -6},
                          {33, 0, -6},   {31, 64, -6},  {30, 0, 0},        {34, 0, 0},
                          {0, 30, 0},    {0, 34, 0},    {100, 98, 0},      {100, 66, 0},
                          {100, 134, 0}, {65535, 0, 0}, {65535, 65503, -6}};
    for (const Pair &p : pairs) {
        EXPECT_EQ(CheckAdjacentPixels(p.a, p.b), p.expected) << p.a << " and " << p.b;
    }
}

}  // namespace
