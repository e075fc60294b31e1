// The service's MQTT front end: one thread that pulls frames from the hub,
// turns them into the state, camera, raw and alarm messages and sends them
// over one broker connection. The sensor thread never waits for it: the hub
// only hands over pointers, and this thread drops what the broker cannot take
// (each kind of message has one slot, the newest replaces a waiting one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_engine.h"
#include "core/frame_hub.h"
#include "core/metrics.h"
#include "core/sensor_loop.h"
#include "mqtt/broker_link.h"
#include "mqtt/messages.h"
#include "mqtt/mqtt_settings.h"

namespace calvendra::service::mqtt {

// The runtime controls MQTT commands reach (control/); each part optional.
struct PublisherControls {
    // Checks and applies one control ("recording" "paused", "alarm.NAME.threshold"
    // "61.5"), as the page's do: "" when done, else why not.
    std::function<std::string(const std::string &name, const std::string &value)> set;
    std::function<std::string()> json;  // their state, for the state message
    bool recording = false;             // "recording" can be set
    bool thresholds = false;            // alarm thresholds can be set
    std::function<void()> snapshot;     // writes the next frame into the recordings
};

struct PublisherSources {
    const core::FrameHub &hub;
    std::function<core::SensorStats()> sensor_stats;          // optional
    std::function<std::vector<alarms::AlarmState>()> alarms;  // optional, thread-safe snapshot
    core::MetricsRegistry *metrics = nullptr;  // optional: the publisher's families in /metrics
    // optional: a JSON object for the state's "recording" (empty: left out)
    std::function<std::string()> recording = nullptr;
    // optional: the page's address, Home Assistant's link to the device
    std::function<std::string()> page_url = nullptr;
    PublisherControls controls = {};
};

struct PublisherStats {
    LinkStats link;
    std::uint64_t states_sent = 0;
    std::uint64_t messages_dropped = 0;  // replaced in their slot before the broker took them
};

// The publisher's figures as /metrics families (calvendra_mqtt_*).
void add_metric_families(const PublisherStats &stats, std::vector<core::MetricFamily> &out);

class MqttPublisher {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string &)>;

    // `settings` finished (its identity settled) by finish_mqtt_settings().
    MqttPublisher(MqttSettings settings, PublisherSources sources, Log log);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    void start();
    // Publishes offline, disconnects and joins the thread within about
    // `patience`. False when the thread was left running (it was stuck in a
    // name look-up); it then ends with the process.
    bool stop(std::chrono::milliseconds patience = std::chrono::milliseconds(600));

    PublisherStats stats() const;
    const Topics &topics() const { return topics_; }

  private:
    struct Slot {
        std::optional<Message> message;
        int qos = 0;
        bool retain = false;
    };

    void run();
    void take_frames();
    void on_frame(const std::shared_ptr<const core::ThermalFrame> &frame);
    void queue(Slot &slot, Message message, int qos, bool retain);
    void flush();
    void make_due_messages(Clock::time_point now);
    StateReport state_report(Clock::time_point now);
    void poll_alarms();
    void announce();
    void send_discovery();
    DiscoveryFacts discovery_facts() const;
    std::vector<std::string> subscriptions() const;
    void handle_incoming();
    void remove_if_stale(const Incoming &message);
    void handle_command(const Incoming &message);
    std::string run_command(const std::string &command, const std::string &payload);
    bool command_allowed();

    const MqttSettings settings_;
    const DeviceIdentity &identity_ = settings_.identity;
    const Topics topics_;
    PublisherSources sources_;
    Log log_;
    BrokerLink link_;

    core::StoppableThread worker_;

    // The publisher thread's own state.
    std::uint64_t last_seq_ = 0;
    std::shared_ptr<const core::ThermalFrame> newest_;
    bool fresh_ = false;  // a frame came since the last state
    std::uint64_t period_frames_ = 0;
    Clock::time_point period_start_{};
    Clock::time_point next_state_{};
    Clock::time_point next_camera_{};
    Slot state_slot_;
    Slot camera_slot_;
    Slot raw_slot_;
    std::map<std::string, Slot> alarm_slots_;
    // What was last said of each alarm: whether active, and since when.
    struct AlarmSaid {
        bool active = false;
        std::optional<std::int64_t> since_unix_ms;
        double threshold = 0;
        bool operator!=(const AlarmSaid &o) const {
            return active != o.active || since_unix_ms != o.since_unix_ms ||
                   threshold != o.threshold;
        }
    };
    std::map<std::string, AlarmSaid> alarm_said_;
    Clock::time_point next_alarm_poll_{};
    std::uint64_t picture_seq_ = 0;  // the frame of the last picture: none while stale
    bool serial_said_ = false;       // discovery carried the sensor's id
    // The retained topics this run publishes; others of its own are removed.
    std::set<std::string> own_retained_;
    std::string palette_;  // the picture's, set by command
    const std::vector<std::string> palettes_;
    // Commands: a bucket of kCommandBurst, refilled one per kCommandGap.
    double command_tokens_;
    Clock::time_point command_refill_{};
    Clock::time_point said_limited_{};
    bool birth_pending_ = false;  // Home Assistant said online: announce when allowed
    Clock::time_point next_birth_{};

    std::atomic<std::uint64_t> states_sent_{0};
    std::atomic<std::uint64_t> dropped_{0};
    core::MetricsRegistry::Registration metrics_;  // last: unregistered before the rest goes
};

}  // namespace calvendra::service::mqtt
