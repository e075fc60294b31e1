#include "mqtt/mqtt_publisher.h"

#include "mqtt/camera_image.h"

namespace calvendra::service::mqtt {
namespace {

// How long one turn of the thread may wait on the network or the hub; short
// enough that the hub's history (250 ms) never runs past a frame it wants.
constexpr std::chrono::milliseconds kTurn{20};
constexpr std::chrono::milliseconds kAlarmPoll{100};

}  // namespace

void add_metric_families(const PublisherStats &stats, std::vector<core::MetricFamily> &out) {
    using core::MetricType;
    auto family = [&out](const char *name, const char *help, MetricType type, double value) {
        out.push_back(core::MetricFamily{name, help, type, {{{}, value}}});
    };
    family("calvendra_mqtt_connected", "Whether the broker connection is up (1) or not (0).",
           MetricType::gauge, stats.link.connected ? 1 : 0);
    family("calvendra_mqtt_connections_total", "Broker connections accepted.", MetricType::counter,
           static_cast<double>(stats.link.connections));
    family("calvendra_mqtt_connection_failures_total",
           "Connection attempts refused, timed out or lost.", MetricType::counter,
           static_cast<double>(stats.link.failures));
    family("calvendra_mqtt_messages_published_total", "MQTT messages handed to the connection.",
           MetricType::counter, static_cast<double>(stats.link.published));
    family("calvendra_mqtt_state_messages_total", "State messages handed to the connection.",
           MetricType::counter, static_cast<double>(stats.states_sent));
    family("calvendra_mqtt_messages_replaced_total",
           "Messages replaced by a newer one while the connection could not take them.",
           MetricType::counter, static_cast<double>(stats.messages_dropped));
}

MqttPublisher::MqttPublisher(MqttSettings settings, PublisherSources sources, Log log)
    : settings_(std::move(settings)),
      topics_(topics_for(settings_, identity_)),
      sources_(std::move(sources)),
      log_(std::move(log)),
      link_(settings_, "calvendra-" + identity_.id, topics_.availability, kOffline, log_) {
    if (sources_.metrics) {
        metrics_ = sources_.metrics->add(
            [this](std::vector<core::MetricFamily> &out) { add_metric_families(stats(), out); });
    }
}

MqttPublisher::~MqttPublisher() {
    stop();
}

void MqttPublisher::start() {
    worker_.start([this] { run(); });
}

bool MqttPublisher::stop(std::chrono::milliseconds patience) {
    return worker_.stop_within(patience + kTurn * 2);
}

PublisherStats MqttPublisher::stats() const {
    PublisherStats s;
    s.link = link_.stats();
    s.states_sent = states_sent_;
    s.messages_dropped = dropped_;
    return s;
}

void MqttPublisher::run() {
    const auto now = Clock::now();
    period_start_ = now;
    next_state_ = now + settings_.state_interval;
    while (!worker_.stopping()) {
        take_frames();
        const auto turn = Clock::now();
        make_due_messages(turn);
        if (turn >= next_alarm_poll_) {
            poll_alarms();
            next_alarm_poll_ = turn + kAlarmPoll;
        }
        flush();
        // The first step begins an attempt once one is due; on loopback the
        // broker may accept it within that very step.
        bool accepted = !link_.attempting() && link_.step(std::chrono::milliseconds(0));
        if (link_.attempting()) {
            accepted = link_.step(kTurn) || accepted;
            if (accepted) {
                announce();
            }
        } else if (auto frame = sources_.hub.wait_next(last_seq_, kTurn)) {
            on_frame(frame);  // waiting for the next attempt: the hub is the clock
        }
    }
    // A third of the process's shutdown second; the rest is for the others.
    link_.close(std::chrono::milliseconds(300));
    const auto s = stats();
    log_("mqtt: " + std::to_string(s.states_sent) + " state messages sent, " +
         std::to_string(s.messages_dropped) + " messages replaced by newer ones while waiting, " +
         std::to_string(s.link.connections) + " connections");
}

void MqttPublisher::take_frames() {
    while (auto frame = sources_.hub.wait_next(last_seq_, std::chrono::milliseconds(0))) {
        on_frame(frame);
    }
}

void MqttPublisher::on_frame(const std::shared_ptr<const core::ThermalFrame> &frame) {
    last_seq_ = frame->seq;
    if (frame->seq < 2) {
        return;  // the very first frame holds one sub-page; the other half is not measured yet
    }
    newest_ = frame;
    fresh_ = true;
    ++period_frames_;
    // After sub-page 1 both halves of the array are of this frame.
    if (settings_.raw && frame->subpage == 1 && link_.connected()) {
        queue(raw_slot_, {topics_.raw, raw_json(frame->seq, frame->ambient, frame->to.data())}, 0,
              false);
    }
}

void MqttPublisher::queue(Slot &slot, Message message, int qos, bool retain) {
    if (slot.message) {
        ++dropped_;
    }
    slot.message = std::move(message);
    slot.qos = qos;
    slot.retain = retain;
}

void MqttPublisher::flush() {
    auto send = [this](Slot &slot) {
        if (slot.message && link_.has_room(slot.qos) &&
            link_.publish(slot.message->topic, slot.message->payload, slot.qos, slot.retain)) {
            slot.message.reset();
            return true;
        }
        return false;
    };
    for (auto &entry : alarm_slots_) {
        send(entry.second);
    }
    if (send(state_slot_)) {
        ++states_sent_;
    }
    send(camera_slot_);
    send(raw_slot_);
}

StateReport MqttPublisher::state_report(Clock::time_point now) {
    StateReport report;
    report.seq = last_seq_;
    const std::chrono::duration<double> period = now - period_start_;
    report.subpages_per_second = period.count() > 0 ? period_frames_ / period.count() : 0;
    if (fresh_ && newest_) {
        report.summary =
            core::summarise(core::temperatures_of(*newest_, !settings_.cleaned).data());
        report.ambient_c = newest_->ambient;
    }
    const auto stats = sources_.sensor_stats ? sources_.sensor_stats() : core::SensorStats{};
    report.status_code = stats.last_status < 0 ? stats.last_status : 0;
    report.recording_json = sources_.recording ? sources_.recording() : std::string();
    if (fresh_) {
        report.condition = SensorCondition::ok;
    } else if (sources_.sensor_stats && !stats.ready) {
        report.condition = SensorCondition::starting;
    } else {
        report.condition =
            stats.last_status < 0 ? SensorCondition::failing : SensorCondition::no_frames;
    }
    fresh_ = false;
    period_frames_ = 0;
    period_start_ = now;
    return report;
}

void MqttPublisher::make_due_messages(Clock::time_point now) {
    if (now >= next_state_) {
        // Built even while the broker is away, so the rate covers whole periods.
        const auto report = state_report(now);
        if (link_.connected()) {
            queue(state_slot_, {topics_.state, state_json(report)}, settings_.qos,
                  settings_.retain_state);
        }
        next_state_ += settings_.state_interval;
        if (next_state_ < now) {
            next_state_ = now + settings_.state_interval;  // after a stall, no burst
        }
    }
    if (settings_.camera_interval.count() > 0 && now >= next_camera_ && newest_ &&
        link_.connected()) {
        std::string error;
        // The picture as the page shows it (cleaned when the filter is on).
        auto png = camera_png(core::temperatures_of(*newest_, !settings_.cleaned).data(),
                              settings_.camera_scale, error);
        if (png.empty()) {
            log_("mqtt: camera image: " + error);
        } else {
            queue(camera_slot_, {topics_.camera, std::move(png)}, 0, true);
        }
        next_camera_ = now + settings_.camera_interval;
    }
}

void MqttPublisher::poll_alarms() {
    if (!sources_.alarms || !link_.connected()) {
        return;  // announce() says every alarm after the next connection
    }
    for (const auto &alarm : sources_.alarms()) {
        auto said = std::make_pair(alarm.active, alarm.since_unix_ms);
        auto &last = alarm_said_[alarm.name];
        if (last != said) {
            last = said;
            queue(alarm_slots_[alarm.name], {topics_.alarm(alarm.name), alarms::to_json(alarm)},
                  settings_.qos, true);
        }
    }
}

void MqttPublisher::announce() {
    // A fresh connection: everything retained is said again, so a broker that
    // lost its store (or a new one) learns it all. What waited for the last
    // connection is stale by now.
    for (Slot *slot : {&state_slot_, &camera_slot_, &raw_slot_}) {
        slot->message.reset();
    }
    alarm_slots_.clear();
    link_.publish(topics_.availability, kOnline, settings_.qos, true);
    std::vector<alarms::AlarmState> alarms;
    if (sources_.alarms) {
        alarms = sources_.alarms();
    }
    if (settings_.discovery) {
        std::vector<std::string> names;
        for (const auto &alarm : alarms) {
            names.push_back(alarm.name);
        }
        for (const auto &m : discovery_messages(settings_, identity_, topics_, names,
                                                settings_.camera_interval.count() > 0)) {
            link_.publish(m.topic, m.payload, settings_.qos, true);
        }
    }
    alarm_said_.clear();
    for (const auto &alarm : alarms) {
        alarm_said_[alarm.name] = {alarm.active, alarm.since_unix_ms};
        link_.publish(topics_.alarm(alarm.name), alarms::to_json(alarm), settings_.qos, true);
    }
    next_camera_ = Clock::now();  // a picture at once rather than after a whole interval
}

}  // namespace calvendra::service::mqtt
