/*
 * Builds the benchmarks' input by driving the sensor library over a simulated bus, which has to be
 * configured before the first transfer; a failed power-up, transfer or capture ends the process
 * with status 2.
 */
#include "plausible_sensor.h"

#include <cstdio>
#include <cstdlib>

#include "calvendra_sim/sim_bus.h"

namespace calvendra::bench {
namespace {

constexpr std::uint8_t kAddress = 0x33;

[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "plausible sensor: %s\n", what);
    std::exit(2);
}

}  // namespace

PlausibleSensor MakePlausibleSensor() {
    sim::SimConfig config;
    config.scene = "lively";
    config.bus_hz = 0;
    config.calibration.broken_pixels = {100, 421};
    config.calibration.outlier_pixels = {300, 555, 767};
    if (!sim::bus::configure(config)) {
        Die("the simulated sensor did not power up");
    }
    PlausibleSensor sensor;
    if (MLX90640_SetRefreshRate(kAddress, 7) != 0 || MLX90640_SetChessMode(kAddress) != 0 ||
        MLX90640_DumpEE(kAddress, sensor.eeprom.data()) != 0) {
        Die("configuration transfers failed");
    }
    // Kept for the caller to inspect; unlike the transfers above, a nonzero status does not end
    // the run.
    sensor.extractStatus = MLX90640_ExtractParameters(sensor.eeprom.data(), &sensor.params);
    bool seen[2] = {false, false};
    // The sub-page is known only once the read returns, so the words land here first.
    Frame frame{};
    // Reads returning 0, 0, 1 stop after three attempts, the second 0 replacing the first.
    for (int attempt = 0; attempt < 8 && !(seen[0] && seen[1]); ++attempt) {
        const int subPage = MLX90640_GetFrameData(kAddress, frame.data());
        // Any other result, such as a negative error, uses up an attempt and never becomes an
        // index.
        if (subPage == 0 || subPage == 1) {
            sensor.frames[subPage] = frame;
            seen[subPage] = true;
        }
    }
    if (!seen[0] || !seen[1]) {
        Die("no frame of each sub-page");
    }
    return sensor;
}

}  // namespace calvendra::bench
