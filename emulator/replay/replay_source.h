// A measurement source that serves a recorded session: the recording's own
// EEPROM, its sub-pages in order (starting again after the last) and its
// timing, sped up or slowed down on request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "calvendra_sim/measurement_source.h"
#include "recording/recording_format.h"

namespace calvendra::sim {

// A record the sensor could have delivered: not a failed transfer, and naming
// a real sub-page. The live source serves the same records as the replay.
bool servable(const recording::SubPageRecord &record);
// The record's readings as a measurement: its sub-page, pixels and auxiliary words.
Measurement measurement_of(const recording::SubPageRecord &record);

struct ReplayOptions {
    // Recorded intervals are divided by this; 1 is the recorded timing.
    double speed = 1.0;
};

// CALVENDRA_SIM_REPLAY_SPEED (a positive factor, default 1). False with a
// message on a bad value.
bool replay_options_from_environment(
    ReplayOptions &options, std::string &error,
    const std::function<const char *(const char *)> &getenv = nullptr);

// Opens and indexes a recording. Damaged records are left out (and counted);
// null with a message when the file cannot be used at all.
std::shared_ptr<MeasurementSource> make_replay_source(const std::string &path,
                                                      const ReplayOptions &options,
                                                      std::string &error);

// The source the CALVENDRA_SIM_RECORDING file names, with the options of the
// environment.
std::shared_ptr<MeasurementSource> make_replay_source(const std::string &path, std::string &error);

// Control register 1 at power-up for a replay: the resolution the recorded
// sensor ran at, with the other bits from `fallback`, so that supply-voltage
// and temperature results match the recording.
std::uint16_t replay_power_up_control1(const MeasurementSource &source, std::uint16_t fallback);

}  // namespace calvendra::sim
