// Powers up the in-process simulated sensor for a test.
#pragma once

#include <gtest/gtest.h>

#include "calvendra_sim/sim_bus.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::sim::testing {

constexpr std::uint8_t kAddr = 0x33;
// In nanoseconds: 15.625 ms, or 64 periods a second.
constexpr Nanoseconds kPeriodCode7 = 15'625'000;

inline SimConfig quiet_config(const std::string &scene = "uniform:25") {
    SimConfig config;
    config.scene = scene;
    config.bus_hz = 0;
    return config;
}

// A failed assertion returns from this helper only; the calling test runs on unless it checks for
// the fatal failure.
inline void power_up(const SimConfig &config) {
    ASSERT_TRUE(bus::configure(config));
}

inline std::uint16_t control1() {
    return *bus::device().peek(kControl1Address);
}

}  // namespace calvendra::sim::testing
