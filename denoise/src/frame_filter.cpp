#include "denoise/frame_filter.h"

#include <algorithm>
#include <cmath>

namespace calvendra::denoise {
namespace {

// Robust standard deviation of a normal sample from its median absolute value.
constexpr float kMadToSigma = 1.4826f;
// Fewer fresh differences than this say too little about the noise.
constexpr int kMinNoiseSamples = 32;
// How quickly the noise estimates follow: the whole array, then each pixel.
constexpr float kGlobalNoiseRate = 0.05f;
constexpr float kPixelNoiseRate = 1.0f / 32.0f;
// A single pixel's noise sample is capped at this many times the known
// variance, so a moving object does not count as noise.
constexpr float kNoiseSampleCap = 9.0f;
// The noise is never taken as lower than the readings' resolution, so a
// noiseless source (a simulation) still has a scale for motion.
constexpr float kMinNoiseVariance = 0.02f * 0.02f;

bool finite(float value) {
    return std::isfinite(value);
}

float clamp01(float value) {
    return std::min(1.0f, std::max(0.0f, value));
}

// Median of the first n values (1 to 4, the neighbours of a pixel),
// reordering them.
float median_of(float *values, int n) {
    for (int i = 1; i < n; ++i) {
        for (int j = i; j > 0 && values[j] < values[j - 1]; --j) {
            std::swap(values[j], values[j - 1]);
        }
    }
    return n % 2 ? values[n / 2] : 0.5f * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

bool in_subpage(int pixel, int subpage, Pattern pattern) {
    const int row = pixel / kColumns;
    const int column = pixel % kColumns;
    const int parity = pattern == Pattern::chess ? (row + column) & 1 : row & 1;
    return parity == (subpage & 1);
}

FrameFilter::FrameFilter(FilterSettings settings) : settings_(settings) {
    reset();
}

void FrameFilter::reset() {
    estimate_.fill(0.0f);
    variance_.fill(0.0f);
    last_reading_.fill(0.0f);
    change_.fill(0.0f);
    drift_.fill(0.0f);
    noise_variance_.fill(0.0f);
    readings_.fill(0);
    output_change_.fill(0.0f);
    last_fresh_output_.fill(0.0f);
    filtered_.fill(0.0f);
    global_noise_variance_ = 0.0f;
}

float FrameFilter::noise_kelvin() const {
    return std::sqrt(global_noise_variance_);
}

// The temporal noise of one reading from how much the fresh pixels changed
// since their previous reading: on a mostly still scene the median change is
// noise, whatever a few moving pixels do.
void FrameFilter::update_noise(const float *to, int subpage, Pattern pattern) {
    int count = 0;
    for (int p = 0; p < kPixels; ++p) {
        if (in_subpage(p, subpage, pattern) && readings_[p] > 0 && finite(to[p])) {
            scratch_[count++] = std::fabs(to[p] - last_reading_[p]);
        }
    }
    if (count < kMinNoiseSamples) {
        return;
    }
    float *middle = scratch_.data() + count / 2;
    std::nth_element(scratch_.data(), middle, scratch_.data() + count);
    const float change_sigma = kMadToSigma * *middle;
    // A change is the difference of two readings: twice one reading's variance.
    const float variance = std::max(kMinNoiseVariance, 0.5f * change_sigma * change_sigma);
    global_noise_variance_ =
        global_noise_variance_ == 0.0f
            ? variance
            : global_noise_variance_ + kGlobalNoiseRate * (variance - global_noise_variance_);
}

// Motion weight from a standardised deviation: 0 below three quarters of the
// motion threshold, 1 at the threshold and above.
static float motion_weight(float sigmas, float threshold) {
    const float onset = 0.75f * threshold;
    return clamp01((sigmas - onset) / (threshold - onset));
}

float FrameFilter::filter_fresh(int p, float z) {
    if (readings_[p] == 0) {
        estimate_[p] = z;
        variance_[p] = global_noise_variance_;
        last_reading_[p] = z;
        readings_[p] = 1;
        return z;
    }
    change_[p] = z - last_reading_[p];
    last_reading_[p] = z;
    readings_[p] = 2;

    float &r = noise_variance_[p];
    if (global_noise_variance_ > 0.0f) {
        if (r == 0.0f) {
            r = global_noise_variance_;
        }
        const float cap = kNoiseSampleCap * std::max(r, global_noise_variance_);
        const float sample = std::min(0.5f * change_[p] * change_[p], cap);
        r = std::max(kMinNoiseVariance, r + kPixelNoiseRate * (sample - r));
    }
    if (r <= 0.0f) {
        // Nothing known about the noise yet: follow the readings.
        estimate_[p] = z;
        return z;
    }
    // A random walk whose steady-state Kalman gain is still_gain.
    const float k = settings_.still_gain;
    const float process = r * k * k / (1.0f - k);
    const float predicted = variance_[p] + process;
    const float innovation = z - estimate_[p];
    const float spread = predicted + r;
    drift_[p] = 0.5f * drift_[p] + 0.5f * innovation;
    // The running mean of innovations has a third of their variance when
    // still; it catches small steps that one innovation does not.
    const float sigmas = std::max(std::fabs(innovation) / std::sqrt(spread),
                                  std::fabs(drift_[p]) / std::sqrt(spread / 3.0f));
    const float motion = motion_weight(sigmas, settings_.motion_sigmas);
    const float still = predicted / spread;
    const float gain = still + motion * (1.0f - still);
    estimate_[p] += gain * innovation;
    variance_[p] = (1.0f - gain) * (1.0f - gain) * predicted + gain * gain * r;
    if (motion >= 1.0f) {
        drift_[p] = 0.0f;
    }
    return estimate_[p];
}

// A pixel of the older half, given the fresh neighbours already written to
// filtered_. Where it disagrees with their median it is drawn towards it, but
// by no more than the neighbours themselves moved at their last reading: a
// still edge stays sharp, a moving one is not shown a sub-page late.
float FrameFilter::estimate_older(int p, int subpage, Pattern pattern, float value) const {
    const int row = p / kColumns;
    const int column = p % kColumns;
    const int offsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    float values[4];
    int count = 0;
    float moved = 0.0f;
    for (const auto &offset : offsets) {
        const int r = row + offset[0];
        const int c = column + offset[1];
        if (r < 0 || r >= kRows || c < 0 || c >= kColumns) {
            continue;
        }
        const int n = r * kColumns + c;
        if (!in_subpage(n, subpage, pattern) || !finite(filtered_[n]) ||
            !finite(output_change_[n])) {
            continue;
        }
        values[count++] = filtered_[n];
        moved = std::max(moved, std::fabs(output_change_[n]));
    }
    if (count < 2 || noise_variance_[p] <= 0.0f) {
        return value;
    }
    const float towards = median_of(values, count) - value;
    const float disagreement = std::fabs(towards) / std::sqrt(noise_variance_[p]);
    const float step = std::min(moved, std::max(-moved, towards));
    return value + motion_weight(disagreement, settings_.motion_sigmas) * step;
}

void FrameFilter::update(const float *to, int subpage, Pattern pattern, float *out) {
    update_noise(to, subpage, pattern);
    for (int p = 0; p < kPixels; ++p) {
        if (!in_subpage(p, subpage, pattern)) {
            continue;
        }
        // A reading that is not a number is shown as it is and kept out of
        // the pixel's history, so it cannot spread in time or space.
        const float z = to[p];
        const float cleaned = finite(z) ? filter_fresh(p, z) : z;
        const float shown = settings_.temporal ? cleaned : z;
        output_change_[p] = readings_[p] == 2 ? shown - last_fresh_output_[p] : 0.0f;
        last_fresh_output_[p] = shown;
        filtered_[p] = shown;
    }
    for (int p = 0; p < kPixels; ++p) {
        if (in_subpage(p, subpage, pattern)) {
            continue;
        }
        const float raw = to[p];
        const bool known = finite(raw) && readings_[p] > 0;
        const float value = settings_.temporal && known ? estimate_[p] : raw;
        filtered_[p] =
            settings_.motion_aware && known ? estimate_older(p, subpage, pattern, value) : value;
    }
    std::copy(filtered_.begin(), filtered_.end(), out);
}

}  // namespace calvendra::denoise
