// A plausible sensor for benchmarks and instruction counts: the simulated
// sensor's calibration (with a few broken and outlying pixels, so both
// corrections do real work) decoded by the library, and one recorded frame of
// each sub-page from the simulated sensor at refresh-rate code 7.
#ifndef CALVENDRA_BENCH_PLAUSIBLE_SENSOR_H
#define CALVENDRA_BENCH_PLAUSIBLE_SENSOR_H

#include <array>
#include <cstdint>

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::bench {

using Frame = std::array<std::uint16_t, MLX90640_FRAME_WORDS>;

struct PlausibleSensor {
    std::array<std::uint16_t, MLX90640_EEPROM_WORDS> eeprom{};
    paramsMLX90640 params{};
    int extractStatus = 0;
    Frame frames[2]{};  // indexed by sub-page
};

// Powers up the in-process simulated sensor (no bus delay), configures it as
// the viewer does, and records the EEPROM and one frame of each sub-page.
// Leaves the simulated sensor running for further reads.
PlausibleSensor MakePlausibleSensor();

}  // namespace calvendra::bench

#endif
