// The service's alarms, evaluated on their own thread from the hub's frames:
// a threshold on the frame maximum or on a rectangle's maximum, with
// hysteresis and a hold time, or a rate of rise of the frame maximum over a
// window. Each change of state goes to the listeners (the web stream, MQTT)
// and starts the alarm's command; snapshot() is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_settings.h"
#include "alarms/command_runner.h"
#include "core/frame_hub.h"

namespace calvendra::service::alarms {

struct AlarmState {
    std::string name;
    Kind kind = Kind::max;
    bool active = false;
    // °C (max, region) or K/min (rise), of the latest frame; NaN (null in
    // the JSON) before the first one.
    double value = std::numeric_limits<double>::quiet_NaN();
    double threshold = 0.0;                     // likewise
    std::optional<std::int64_t> since_unix_ms;  // when it was raised; none while clear
    std::optional<Region> region;               // a region alarm's rectangle, for drawing it
};

// {"name":..,"kind":..,"active":..,"value_c":..,"threshold_c":..,"since_unix_ms":..|null}
// and for a region alarm "region":{"row":..,"column":..,"rows":..,"columns":..}
std::string to_json(const AlarmState &state);
std::string to_json(const std::vector<AlarmState> &states);

class AlarmEngine {
  public:
    using Listener = std::function<void(const AlarmState &)>;

    AlarmEngine(std::vector<AlarmSettings> alarms, CommandRunner::Log log = nullptr);
    ~AlarmEngine();
    AlarmEngine(const AlarmEngine &) = delete;
    AlarmEngine &operator=(const AlarmEngine &) = delete;

    // Called on the alarm thread at every change; must not block. Add them
    // before start().
    void on_change(Listener listener);

    // Evaluates one frame (time: frame.record.timestamp_ns, wall clock:
    // frame.unix_ns); what the thread does with each frame.
    void evaluate(const core::ThermalFrame &frame);

    std::vector<AlarmState> snapshot() const;

    // Sets alarm `name`'s threshold while it runs (none: the settings' again),
    // checked against its kind's range as the settings are; false with `error`
    // otherwise. The alarm's state follows from the next frame on. Any thread.
    bool set_threshold(const std::string &name, std::optional<double> threshold,
                       std::string &error);
    bool empty() const { return alarms_.empty(); }
    const CommandRunner &commands() const { return runner_; }

    // Pulls frames from `hub` on a thread of its own until stop().
    void start(const core::FrameHub &hub);
    void stop();

  private:
    struct Bucket {
        double t = 0;  // seconds, start of the bucket
        double sum = 0;
        int count = 0;
    };
    struct Alarm {
        AlarmSettings settings;
        double configured_threshold = 0.0;  // the settings file's
        AlarmState state;
        std::optional<double> above_since;  // seconds: when the threshold was reached
        std::deque<Bucket> history;         // rise: means of the maximum over the window
    };
    double value_of(Alarm &alarm, const core::ThermalFrame &frame, double t);
    void step(Alarm &alarm, double value, double t, std::int64_t unix_ms);
    void changed(const Alarm &alarm);

    std::vector<Alarm> alarms_;
    std::vector<Listener> listeners_;
    CommandRunner runner_;
    mutable std::mutex mutex_;  // guards the states snapshot() reads
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace calvendra::service::alarms
