// The filter against synthetic scenes of known truth with seeded normal
// noise: still scenes converge, steps are followed, moving edges are not
// combed, and a bad pixel stays where it is.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <utility>

#include "denoise/frame_filter.h"

namespace {

using calvendra::denoise::FilterSettings;
using calvendra::denoise::FrameFilter;
using calvendra::denoise::in_subpage;
using calvendra::denoise::kColumns;
using calvendra::denoise::kPixels;
using calvendra::denoise::kRows;
using calvendra::denoise::Pattern;
using Frame = std::array<float, kPixels>;
// Truth by pixel at a sub-page index.
using Scene = std::function<float(int pixel, int index)>;

constexpr float kNoise = 0.5f;  // kelvin, one reading

float rms(const Frame &a, const Frame &b, const std::function<bool(int)> &where) {
    double sum = 0;
    int n = 0;
    for (int p = 0; p < kPixels; ++p) {
        if (where(p)) {
            sum += double(a[p] - b[p]) * (a[p] - b[p]);
            ++n;
        }
    }
    return static_cast<float>(std::sqrt(sum / n));
}

// Plays sub-pages of a scene through the filter as the library would leave
// them: each sub-page refreshes its half, the other half keeps its reading.
class ScenePlayer {
  public:
    ScenePlayer(Scene scene, FilterSettings settings = FilterSettings(),
                Pattern pattern = Pattern::chess)
        : scene_(std::move(scene)), filter_(settings), pattern_(pattern) {}

    void step() {
        const int subpage = index_ & 1;
        for (int p = 0; p < kPixels; ++p) {
            if (in_subpage(p, subpage, pattern_)) {
                to_[p] = scene_(p, index_) + kNoise * normal_(random_);
            }
        }
        filter_.update(to_.data(), subpage, pattern_, out_.data());
        for (int p = 0; p < kPixels; ++p) {
            truth_[p] = scene_(p, index_);
        }
        ++index_;
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) {
            step();
        }
    }

    const Frame &raw() const { return to_; }
    const Frame &out() const { return out_; }
    const Frame &truth() const { return truth_; }
    const FrameFilter &filter() const { return filter_; }

  private:
    Scene scene_;
    FrameFilter filter_;
    Pattern pattern_;
    std::mt19937 random_{7};
    std::normal_distribution<float> normal_{0.0f, 1.0f};
    Frame to_{};
    Frame out_{};
    Frame truth_{};
    int index_ = 0;
};

const auto everywhere = [](int) { return true; };

float still_gradient(int p, int) {
    return 20.0f + 0.3f * (p / kColumns) + 0.2f * (p % kColumns);
}

TEST(FrameFilter, StillNoisySceneConvergesToTheTruth) {
    for (const Pattern pattern : {Pattern::chess, Pattern::interleaved}) {
        ScenePlayer run(still_gradient, FilterSettings(), pattern);
        run.steps(400);
        float raw = 0, cleaned = 0;
        for (int i = 0; i < 64; ++i) {
            run.step();
            raw += rms(run.raw(), run.truth(), everywhere);
            cleaned += rms(run.out(), run.truth(), everywhere);
        }
        EXPECT_NEAR(raw / 64, kNoise, 0.05f);
        EXPECT_LT(cleaned, raw / 3) << "pattern " << int(pattern);
        EXPECT_NEAR(run.filter().noise_kelvin(), kNoise, 0.1f);
    }
}

TEST(FrameFilter, FollowsStepsWithinAFewFrames) {
    // Steps up at sub-page 400; within this many full frames (two sub-pages
    // each) the picture is no noisier than the raw readings and no pixel is
    // still stuck near the old level.
    struct Case {
        float step;
        int full_frames;
    };
    for (const Case c : {Case{20.0f, 1}, Case{5.0f, 1}, Case{1.5f, 8}}) {
        ScenePlayer run(
            [&](int p, int i) { return still_gradient(p, i) + (i >= 400 ? c.step : 0.0f); });
        run.steps(400 + 2 * c.full_frames);
        EXPECT_LT(rms(run.out(), run.truth(), everywhere), kNoise) << "step " << c.step;
        for (int p = 0; p < kPixels; ++p) {
            ASSERT_NEAR(run.out()[p], run.truth()[p], 4 * kNoise)
                << "step " << c.step << " pixel " << p;
        }
    }
}

// A hot bar three columns wide moving one column every sub-page.
float moving_bar(int p, int i) {
    const int column = p % kColumns;
    const int left = (i / 2) % 40 - 4;
    return column >= left && column < left + 3 ? 40.0f : 20.0f;
}

TEST(FrameFilter, MovingEdgesAreNotCombed) {
    FilterSettings raw_halves;
    raw_halves.motion_aware = false;
    raw_halves.temporal = false;
    ScenePlayer combed(moving_bar, raw_halves);
    ScenePlayer aware(moving_bar);
    float combed_error = 0, aware_error = 0;
    for (int i = 0; i < 200; ++i) {
        combed.step();
        aware.step();
        if (i >= 40) {
            combed_error += rms(combed.out(), combed.truth(), everywhere);
            aware_error += rms(aware.out(), aware.truth(), everywhere);
        }
    }
    EXPECT_LT(aware_error, combed_error / 2);
}

// The motion-aware step on its own: two filters see the same readings, one
// with the step and one without, so the difference between their pictures is
// the step. A pixel of the older half is drawn towards its fresh neighbours,
// never past them, and never further than those neighbours moved since their
// last reading.
TEST(FrameFilter, MotionStepMovesAnOlderPixelNoFurtherThanItsNeighboursMoved) {
    // An edge 10 K high that moves one column every sub-page, back and forth.
    const Scene edge = [](int p, int i) {
        const int column = p % kColumns;
        const int at = 4 + std::abs((i % 48) - 24);
        return column < at ? 30.0f : 20.0f;
    };
    for (const Pattern pattern : {Pattern::chess, Pattern::interleaved}) {
        FilterSettings without;
        without.motion_aware = false;
        ScenePlayer aware(edge, FilterSettings(), pattern);
        ScenePlayer plain(edge, without, pattern);
        Frame fresh_before{};  // each pixel's picture at its previous reading
        Frame fresh_now{};
        double aware_error = 0, plain_error = 0;
        int drawn = 0;
        for (int i = 0; i < 400; ++i) {
            const int subpage = i & 1;
            aware.step();
            plain.step();
            ASSERT_EQ(aware.raw(), plain.raw());
            for (int p = 0; p < kPixels; ++p) {
                if (in_subpage(p, subpage, pattern)) {
                    ASSERT_EQ(aware.out()[p], plain.out()[p]) << "a fresh pixel is not moved";
                    fresh_before[p] = fresh_now[p];
                    fresh_now[p] = plain.out()[p];
                }
            }
            if (i < 40) {
                continue;
            }
            for (int p = 0; p < kPixels; ++p) {
                if (in_subpage(p, subpage, pattern)) {
                    continue;
                }
                float moved = 0, lowest = INFINITY, highest = -INFINITY;
                const int row = p / kColumns, column = p % kColumns;
                for (const auto &[dr, dc] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                    const int r = row + dr, c = column + dc;
                    const int n = r * kColumns + c;
                    if (r < 0 || r >= kRows || c < 0 || c >= kColumns ||
                        !in_subpage(n, subpage, pattern)) {
                        continue;
                    }
                    moved = std::max(moved, std::fabs(fresh_now[n] - fresh_before[n]));
                    lowest = std::min(lowest, fresh_now[n]);
                    highest = std::max(highest, fresh_now[n]);
                }
                const float before = plain.out()[p];
                const float after = aware.out()[p];
                ASSERT_LE(std::fabs(after - before), moved + 1e-4f)
                    << "pixel " << p << " sub-page " << i << " pattern " << int(pattern);
                ASSERT_GE(after, std::min(before, lowest) - 1e-4f)
                    << "drawn past its neighbours: pixel " << p << " sub-page " << i;
                ASSERT_LE(after, std::max(before, highest) + 1e-4f)
                    << "drawn past its neighbours: pixel " << p << " sub-page " << i;
                drawn += std::fabs(after - before) > 1.0f;
                aware_error += std::fabs(after - aware.truth()[p]);
                plain_error += std::fabs(before - plain.truth()[p]);
            }
        }
        // And it does draw them, towards the truth where the edge went by.
        EXPECT_GT(drawn, 1000) << "pattern " << int(pattern);
        EXPECT_LT(aware_error, plain_error * 0.7) << "pattern " << int(pattern);
    }
}

TEST(FrameFilter, NanAndStuckPixelsDoNotSpread) {
    constexpr int kNanPixel = 10 * kColumns + 10;
    constexpr int kStuckPixel = 12 * kColumns + 17;
    // The stuck pixel also sits in the bar's path.
    const Scene scene = [](int p, int i) {
        if (p == kNanPixel) {
            return NAN;
        }
        return p == kStuckPixel ? 1000.0f : moving_bar(p, i);
    };
    ScenePlayer run(scene);
    const auto neighbour_of_bad = [](int p) {
        for (const int bad : {kNanPixel, kStuckPixel}) {
            const int dr = std::abs(p / kColumns - bad / kColumns);
            const int dc = std::abs(p % kColumns - bad % kColumns);
            if (p != bad && dr <= 1 && dc <= 1) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 300; ++i) {
        run.step();
        ASSERT_TRUE(std::isnan(run.out()[kNanPixel]));
        for (int p = 0; p < kPixels; ++p) {
            if (neighbour_of_bad(p)) {
                ASSERT_TRUE(std::isfinite(run.out()[p])) << "pixel " << p << " sub-page " << i;
                ASSERT_LT(std::fabs(run.out()[p] - run.truth()[p]), 25.0f)
                    << "pixel " << p << " sub-page " << i;
            }
        }
    }
}

TEST(FrameFilter, OffPassesTheLibraryTemperaturesThrough) {
    FilterSettings off;
    off.temporal = false;
    off.motion_aware = false;
    ScenePlayer run(moving_bar, off);
    for (int i = 0; i < 50; ++i) {
        run.step();
        for (int p = 0; p < kPixels; ++p) {
            ASSERT_EQ(run.out()[p], run.raw()[p]);
        }
    }
}

}  // namespace
