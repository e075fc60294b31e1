// What the sensor looks at: true object temperatures by sensor row and column
// as a function of time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace calvendra::sim {

class Scene {
  public:
    virtual ~Scene() = default;
    // Object temperature in degrees Celsius seen by the pixel at (row, column)
    // at t seconds after power-up.
    virtual double temperature(int row, int column, double t) const = 0;
    // The temperatures of `count` pixels (indices row * 32 + column) at one
    // time, into `out` in the same order: exactly what temperature() gives
    // each, which scenes may work out with their per-pixel parts computed once.
    virtual void temperatures(const std::uint16_t *pixels, int count, double t, double *out) const;
};

// One temperature everywhere.
std::unique_ptr<Scene> make_uniform_scene(double celsius);
// Linear in row + column: `hot` at sensor row 0 / column 0 (pixel 0), `cold`
// at row 23 / column 31 (pixel 767).
std::unique_ptr<Scene> make_gradient_scene(double hot, double cold);
// A room at 22 degrees with a person walking to and fro and a hot mug.
std::unique_ptr<Scene> make_lively_scene();

// A spot that heats up at a known time: everything at `base`; the 4 by 4
// pixels of sensor rows 8-11, columns 12-15 stay at `base` until `start`
// seconds after power-up, then rise linearly to `hot` over `ramp` seconds (at
// once when 0) and stay there until `end` (never when infinite), when they
// cool back to `base` the same way.
std::unique_ptr<Scene> make_heating_scene(double base, double hot, double start, double ramp,
                                          double end);
constexpr int kHeatSpotRow = 8, kHeatSpotColumn = 12, kHeatSpotSize = 4;

// "uniform:T", "gradient[:HOT:COLD]", "lively" or "heat:BASE:HOT:START[:RAMP[:END]]";
// null when the text is not one of these.
std::unique_ptr<Scene> parse_scene(const std::string &text);

}  // namespace calvendra::sim
