// Cleaner pictures from the library's temperatures: a per-pixel temporal noise
// filter whose gain follows the motion it sees, and full frames that do not
// show the older half-frame stale where the scene moved.
//
// The filter works on what the library leaves after each sub-page: the 768
// temperatures, of which the sub-page's half is fresh and the other half was
// measured one sub-page earlier. It never changes the library's arrays; raw
// temperatures stay available to whoever wants them exact.
#pragma once

#include <array>
#include <cstdint>

#include "grid/grid.h"

namespace calvendra::denoise {

constexpr int kRows = grid::kRows;
constexpr int kColumns = grid::kColumns;
constexpr int kPixels = grid::kPixels;

enum class Pattern { interleaved, chess };

struct FilterSettings {
    bool temporal = true;      // per-pixel noise reduction
    bool motion_aware = true;  // re-estimate moving pixels of the older half
    // Steady-state gain of the temporal filter on a still scene, through the
    // process noise it implies: lower is smoother and slower to follow drift.
    float still_gain = 0.05f;
    // Innovations beyond this many standard deviations count as motion in full.
    float motion_sigmas = 4.0f;
};

// Whether `pixel` is measured in `subpage` under `pattern`, as the sensor reads it.
bool in_subpage(int pixel, int subpage, Pattern pattern);

class FrameFilter {
  public:
    explicit FrameFilter(FilterSettings settings = FilterSettings());

    // Takes the temperatures after the read of `subpage` (0 or 1) and writes
    // the cleaned full frame to `out` (768 values; may not alias `to`).
    // Non-finite values pass through unchanged and never reach a neighbour.
    void update(const float *to, int subpage, Pattern pattern, float *out);

    // Forgets every pixel's history (a new sensor, a changed set-up).
    void reset();

    // The filter's current estimate of the temporal noise of one reading,
    // standard deviation in kelvin (0 until it has seen enough frames).
    float noise_kelvin() const;

    const FilterSettings &settings() const { return settings_; }

  private:
    void update_noise(const float *to, int subpage, Pattern pattern);
    float filter_fresh(int pixel, float reading);
    float estimate_older(int pixel, int subpage, Pattern pattern, float value) const;

    FilterSettings settings_;
    // Per pixel: the filtered estimate and its variance, the last reading, the
    // change between its last two readings, a running mean of innovations, and
    // the pixel's own noise variance.
    std::array<float, kPixels> estimate_{};
    std::array<float, kPixels> variance_{};
    std::array<float, kPixels> last_reading_{};
    std::array<float, kPixels> change_{};
    std::array<float, kPixels> drift_{};
    std::array<float, kPixels> noise_variance_{};
    std::array<std::uint8_t, kPixels> readings_{};  // readings seen, saturating at 2
    std::array<float, kPixels> scratch_{};
    float global_noise_variance_ = 0.0f;
    std::array<float, kPixels> filtered_{};           // the picture shown, by pixel
    std::array<float, kPixels> last_fresh_output_{};  // shown at the pixel's last reading
    std::array<float, kPixels> output_change_{};      // and how much that changed it
};

}  // namespace calvendra::denoise
