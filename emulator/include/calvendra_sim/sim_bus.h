// In-process simulated transport: the five MLX90640_I2C* functions answered by
// a device model on a virtual clock, for tests and benchmarks that link the
// sensor library without the Linux transport.
#pragma once

#include <cstdint>
#include <memory>

#include "calvendra_sim/clock.h"
#include "calvendra_sim/config.h"
#include "calvendra_sim/device_model.h"

namespace calvendra::sim::bus {

// Powers up a new device from the configuration, the virtual clock at 0. With
// bus_hz 0 transfers take no time, and a status poll that finds no data ready
// moves the clock on to the next measurement, so waits never spin. False when
// the configuration cannot build a device.
bool configure(const SimConfig &config);
// Powers up a device over a source of your own.
void configure(std::shared_ptr<MeasurementSource> source, const SimConfig &config);

DeviceModel &device();
VirtualClock &clock();
std::uint32_t bus_hz();
void set_bus_hz(std::uint32_t hz);

}  // namespace calvendra::sim::bus
