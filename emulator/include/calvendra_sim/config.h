// Configuration of the simulated sensor from CALVENDRA_SIM_* environment
// variables (documented in docs/simulated-sensor.md), and the device built
// from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calvendra_sim/calibration.h"
#include "calvendra_sim/device_model.h"
#include "calvendra_sim/physics_source.h"

namespace calvendra::sim {

struct SimConfig {
    std::string scene = "lively";
    std::uint32_t bus_hz = 1'000'000;
    Environment environment;
    CalibrationOptions calibration;
    std::uint16_t control1_power_up = kControl1PowerUp;
    Faults faults;
    std::string stats_path;  // where the preload writes its counters at exit
    std::string recording;   // a recorded session to replay instead of the physics
    std::string live;        // the service's share socket to follow instead of the physics
};

// Reads the variables through `getenv` (the process environment by default).
// On a bad value returns nullopt and sets `error` to a line naming it.
std::optional<SimConfig> config_from_environment(
    std::string &error, const std::function<const char *(const char *)> &getenv = nullptr);

// The measurement source the configuration names: the physics, a recording
// or the service's live sub-pages.
std::shared_ptr<MeasurementSource> make_source(const SimConfig &config, std::string &error,
                                               Logger logger = log_to_stderr);
std::unique_ptr<DeviceModel> make_device(const SimConfig &config, std::string &error,
                                         Logger logger = log_to_stderr);

}  // namespace calvendra::sim
