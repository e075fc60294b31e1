// Runtime controls: what a user may change while the service runs, the same
// from every transport (the page's HTTP, later MQTT commands): the scene's
// emissivity and reflected temperature, recording paused or running, and
// alarm thresholds. Each change is a name and a text value, checked as the
// settings file's values are (same ranges, same words); accepted changes are
// kept in a file of the service's state directory and taken again at
// start-up. The settings file is never written.
//
// Names and values:
//   emissivity               0.1 to 1
//   reflected_temperature_c  -40 to 300, or "sensor" (the sensor's own temperature)
//   recording                "paused" or "running"
//   alarm.NAME.threshold     -40 to 300 °C (K/min 0.01 to 1000 for a rise
//                            alarm), or "settings" for the settings file's value
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/scene.h"

namespace calvendra::service::control {

// What the controls act on; a missing part refuses its names.
struct Targets {
    core::Scene *scene = nullptr;
    // Pauses (true) or resumes continuous recording.
    std::function<void(bool)> pause_recording;
    // Sets alarm NAME's threshold (none: back to the settings'); false with
    // `error` for an unknown alarm or a value outside its kind's range.
    std::function<bool(const std::string &name, std::optional<double> threshold,
                       std::string &error)>
        set_alarm_threshold;
};

struct Answer {
    bool ok = false;
    std::string error;  // why not, for the user: "emissivity: must be a number from 0.1 to 1"
};

class RuntimeControls {
  public:
    // `state_file`: where accepted changes are kept; empty: nowhere.
    // `defaults`: the settings' emissivity and reflected temperature.
    RuntimeControls(Targets targets, std::string state_file, float emissivity,
                    std::optional<float> reflected_c);

    // Takes the kept changes again (each checked; a bad line is reported
    // through `log` and left out). Before the sensor starts.
    void restore(const std::function<void(const std::string &)> &log);

    // Checks and applies one change, then keeps it. Any thread.
    Answer set(const std::string &name, const std::string &value);

    // {"emissivity":..,"reflectedTemperatureC":..|null,"recordingPaused":..,
    //  "alarmThresholds":{"NAME":..}}
    std::string to_json() const;

  private:
    Answer apply(const std::string &name, const std::string &value);
    bool save(std::string &error) const;

    Targets targets_;
    std::string state_file_;
    mutable std::mutex mutex_;  // one change at a time; guards what follows
    float emissivity_;
    std::optional<float> reflected_c_;
    bool recording_paused_ = false;
    std::map<std::string, double> thresholds_;  // alarm name -> override
    std::map<std::string, std::string> kept_;   // name -> value, as written to the state file
};

// The number a value text holds, all of it (no unit, no trailing text).
std::optional<double> parse_number(const std::string &text);

}  // namespace calvendra::service::control
