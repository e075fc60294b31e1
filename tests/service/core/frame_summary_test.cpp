/*
 * Feeds hand-made temperature frames to summarise and compares the extremes, the place of the
 * hottest pixel, the mean and the centre with figures worked out by hand. The frames start uniform
 * and then have single pixels changed by row and column, stored row after row. Pixels that are not
 * finite must not affect a figure, and a frame with none left gives no summary at all.
 */
#include "core/frame_summary.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace calvendra::service::core {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::array<float, kPixelCount> filled(float t) {
    std::array<float, kPixelCount> a;
    a.fill(t);
    return a;
}

int pixel(int row, int column) {
    return row * kColumns + column;
}

TEST(FrameSummary, FiguresOfAFrameWithAHotAndAColdSpot) {
    auto frame = filled(20.0f);
    frame[pixel(3, 29)] = 60.0f;
    frame[pixel(20, 1)] = -5.0f;
    const auto s = summarise(frame.data());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->max_c, 60.0f);
    EXPECT_EQ(s->min_c, -5.0f);
    EXPECT_EQ(s->hottest_row, 3);
    EXPECT_EQ(s->hottest_column, 29);
    // Two of the 768 pixels were changed, which leaves 766 at 20.
    EXPECT_DOUBLE_EQ(s->mean_c, (20.0 * 766 + 60.0 - 5.0) / 768);
    EXPECT_EQ(s->centre_c, 20.0f);
}

TEST(FrameSummary, CentreIsTheMeanOfTheFourMiddlePixels) {
    auto frame = filled(0.0f);
    frame[pixel(11, 15)] = 10.0f;
    frame[pixel(11, 16)] = 20.0f;
    frame[pixel(12, 15)] = 30.0f;
    frame[pixel(12, 16)] = 40.0f;
    // (10 + 20 + 30 + 40) / 4 is 25, and since every other pixel is 0, including one more would
    // lower it.
    EXPECT_EQ(summarise(frame.data())->centre_c, 25.0f);
}

TEST(FrameSummary, NotFinitePixelsAreLeftOut) {
    auto frame = filled(25.0f);
    frame[0] = kNan;  // would be the first maximum if compared
    frame[1] = kInf;
    frame[2] = -kInf;
    frame[pixel(11, 15)] = kNan;
    frame[pixel(12, 16)] = 29.0f;
    const auto s = summarise(frame.data());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->max_c, 29.0f);
    EXPECT_EQ(s->min_c, 25.0f);
    EXPECT_EQ(s->hottest_row, 12);
    EXPECT_EQ(s->hottest_column, 16);
    // One of the four centre pixels is NaN, so the sum is divided by the three that remain.
    EXPECT_FLOAT_EQ(s->centre_c, (25.0f + 25.0f + 29.0f) / 3);
    EXPECT_TRUE(std::isfinite(s->mean_c));
}

TEST(FrameSummary, TiesGoToTheFirstPixelAndAnEmptyFrameHasNoFigures) {
    auto frame = filled(30.0f);
    EXPECT_EQ(summarise(frame.data())->hottest_row, 0);
    EXPECT_EQ(summarise(frame.data())->hottest_column, 0);
    auto centre_gone = filled(30.0f);
    for (int p : {pixel(11, 15), pixel(11, 16), pixel(12, 15), pixel(12, 16)}) {
        centre_gone[p] = kNan;
    }
    // With all four centre pixels gone, the centre still gets a finite value from the rest of the
    // frame.
    EXPECT_EQ(summarise(centre_gone.data())->centre_c, 30.0f);
    EXPECT_FALSE(summarise(filled(kNan).data()));
}

}  // namespace
}  // namespace calvendra::service::core
