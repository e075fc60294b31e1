#include "mqtt/mqtt_publisher.h"

#include "mqtt/camera_image.h"

#include <algorithm>
#include <cstdio>

namespace calvendra::service::mqtt {
namespace {

// How long one turn of the thread may wait on the network or the hub; short
// enough that the hub's history (250 ms) never runs past a frame it wants.
constexpr std::chrono::milliseconds kTurn{20};
constexpr std::chrono::milliseconds kAlarmPoll{100};
// Commands: ten at once at most, then one every 200 ms; the rest are ignored.
constexpr double kCommandBurst = 10;
constexpr std::chrono::milliseconds kCommandGap{200};
constexpr std::size_t kLoggedPayload = 64;
constexpr std::chrono::seconds kBirthGap{3};

// A payload as the log shows it: short, one line, printable.
std::string loggable(const std::string &payload) {
    std::string out;
    for (char c : payload.substr(0, kLoggedPayload)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return payload.size() > kLoggedPayload ? out + "..." : out;
}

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
      link_(settings_, "calvendra-" + identity_.id, topics_.availability, kOffline, log_),
      palettes_(palette_names()),
      command_tokens_(kCommandBurst) {
    palette_ = palettes_.front();
    link_.set_subscriptions(subscriptions());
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
            handle_incoming();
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
    if (newest_) {
        report.last_frame_unix_ns = newest_->unix_ns;
    }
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
    report.controls_json = sources_.controls.json ? sources_.controls.json() : std::string();
    if (settings_.camera_interval.count() > 0) {
        report.palette = palette_;
    }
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
    // No picture of a frame already shown: a stalled sensor leaves the last
    // one (the state's last_frame says how old it is).
    if (settings_.camera_interval.count() > 0 && now >= next_camera_ && newest_ &&
        newest_->seq != picture_seq_ && link_.connected()) {
        picture_seq_ = newest_->seq;
        std::string error;
        // The picture as the page shows it (cleaned when the filter is on).
        auto png = camera_png(core::temperatures_of(*newest_, !settings_.cleaned).data(),
                              settings_.camera_scale, palette_, error);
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
        const AlarmSaid said{alarm.active, alarm.since_unix_ms, alarm.threshold};
        auto &last = alarm_said_[alarm.name];
        if (last != said) {
            last = said;
            queue(alarm_slots_[alarm.name], {topics_.alarm(alarm.name), alarms::to_json(alarm)},
                  settings_.qos, true);
        }
    }
}

std::vector<std::string> MqttPublisher::subscriptions() const {
    // What an earlier run left retained under the camera's own topics comes
    // back at once: whatever this run does not publish is removed.
    std::vector<std::string> filters = {
        settings_.discovery_prefix + "/+/calvendra_" + identity_.id + "/+/config",
        topics_.base + "/alarm/+",
    };
    if (settings_.camera_interval.count() == 0) {
        filters.push_back(topics_.camera);
    }
    if (settings_.discovery) {
        filters.push_back(settings_.status_topic);
    }
    if (settings_.commands) {
        filters.push_back(topics_.commands + "/#");
    }
    return filters;
}

DiscoveryFacts MqttPublisher::discovery_facts() const {
    DiscoveryFacts facts;
    if (sources_.alarms) {
        for (const auto &alarm : sources_.alarms()) {
            facts.alarms.push_back({alarm.name, alarm.kind == alarms::Kind::rise});
        }
    }
    facts.with_picture = settings_.camera_interval.count() > 0;
    if (settings_.commands) {
        const PublisherControls &c = sources_.controls;
        facts.controls.recording = c.set && c.recording;
        facts.controls.thresholds = c.set && c.thresholds;
        facts.controls.snapshot = static_cast<bool>(c.snapshot);
        if (facts.with_picture) {
            facts.controls.palettes = palettes_;
        }
    }
    if (const auto header = sources_.hub.header()) {
        facts.serial_number = sensor_serial(header->eeprom.data());
        char word[8];
        std::snprintf(word, sizeof word, "%04X", header->eeprom[10]);
        facts.hw_version = std::string("EEPROM 0x240A: ") + word;
    }
    facts.configuration_url = !settings_.configuration_url.empty() ? settings_.configuration_url
                              : sources_.page_url                  ? sources_.page_url()
                                                                   : std::string();
    return facts;
}

void MqttPublisher::send_discovery() {
    const auto facts = discovery_facts();
    serial_said_ = !facts.serial_number.empty();
    for (const auto &m : discovery_messages(settings_, identity_, topics_, facts)) {
        own_retained_.insert(m.topic);
        link_.publish(m.topic, m.payload, settings_.qos, true);
    }
}

void MqttPublisher::announce() {
    // A fresh connection (or Home Assistant back): everything retained is
    // said again, so a broker that lost its store (or a new one) learns it
    // all. What waited for the last connection is stale by now.
    for (Slot *slot : {&state_slot_, &camera_slot_, &raw_slot_}) {
        slot->message.reset();
    }
    alarm_slots_.clear();
    own_retained_.clear();
    link_.publish(topics_.availability, kOnline, settings_.qos, true);
    if (settings_.discovery) {
        send_discovery();
    }
    std::vector<alarms::AlarmState> alarms;
    if (sources_.alarms) {
        alarms = sources_.alarms();
    }
    alarm_said_.clear();
    for (const auto &alarm : alarms) {
        alarm_said_[alarm.name] = {alarm.active, alarm.since_unix_ms, alarm.threshold};
        own_retained_.insert(topics_.alarm(alarm.name));
        link_.publish(topics_.alarm(alarm.name), alarms::to_json(alarm), settings_.qos, true);
    }
    next_camera_ = Clock::now();  // a picture at once rather than after a whole interval
    next_state_ = std::min(next_state_, Clock::now() + std::chrono::milliseconds(100));
}

void MqttPublisher::handle_incoming() {
    if (settings_.discovery && !serial_said_ && link_.connected() && sources_.hub.header()) {
        send_discovery();  // the sensor is set up now: its id goes into the device
    }
    if (birth_pending_ && link_.connected() && Clock::now() >= next_birth_) {
        log_("mqtt: Home Assistant is online: sending discovery and states again");
        birth_pending_ = false;
        next_birth_ = Clock::now() + kBirthGap;
        announce();
    }
    for (const Incoming &message : link_.take_incoming()) {
        if (message.topic.rfind(topics_.commands + "/", 0) == 0) {
            if (settings_.commands) {
                handle_command(message);
            }
        } else if (message.topic == settings_.status_topic) {
            // Said again at most every few seconds, however often it is asked.
            birth_pending_ = birth_pending_ || message.payload == kOnline;

        } else {
            remove_if_stale(message);
        }
    }
}

bool MqttPublisher::command_allowed() {
    const auto now = Clock::now();
    const std::chrono::duration<double> since = now - command_refill_;
    command_tokens_ = std::min(kCommandBurst, command_tokens_ + since / kCommandGap);
    command_refill_ = now;
    if (command_tokens_ >= 1) {
        command_tokens_ -= 1;
        return true;
    }
    if (now - said_limited_ > std::chrono::seconds(10)) {
        log_("mqtt: commands are coming too fast; ignoring them beyond one per " +
             std::to_string(kCommandGap.count()) + " ms");
        said_limited_ = now;
    }
    return false;
}

void MqttPublisher::handle_command(const Incoming &message) {
    const std::string command = message.topic.substr(topics_.commands.size() + 1);
    // A retained command would act again at every connection: not taken.
    if (message.retained) {
        log_("mqtt: " + message.topic + ": a retained command is not taken; ignored");
        return;
    }
    if (!command_allowed()) {
        return;
    }
    const std::string error =
        message.oversized ? "the payload is too long" : run_command(command, message.payload);
    if (!error.empty()) {
        log_("mqtt: command " + message.topic + " \"" + loggable(message.payload) +
             "\" ignored: " + error);
        return;
    }
    log_("mqtt: command " + message.topic + " \"" + loggable(message.payload) + "\" done");
    // Said at once, so Home Assistant's control shows what it did.
    next_state_ = std::min(next_state_, Clock::now());
    next_alarm_poll_ = Clock::now();
}

std::string MqttPublisher::run_command(const std::string &command, const std::string &payload) {
    const PublisherControls &controls = sources_.controls;
    if (command == "recording" && controls.set && controls.recording) {
        return controls.set("recording", payload);
    }
    if (command == "snapshot" && controls.snapshot) {
        if (payload != "PRESS") {
            return "must be PRESS";
        }
        controls.snapshot();
        return "";
    }
    if (command == "palette" && settings_.camera_interval.count() > 0) {
        if (std::find(palettes_.begin(), palettes_.end(), payload) == palettes_.end()) {
            return "no such palette";
        }
        palette_ = payload;
        picture_seq_ = 0;  // a picture in it at once
        next_camera_ = Clock::now();
        return "";
    }
    const std::string threshold = "threshold/";
    if (command.rfind(threshold, 0) == 0 && controls.set && controls.thresholds &&
        sources_.alarms) {
        for (const auto &alarm : sources_.alarms()) {
            if (slug(alarm.name) == command.substr(threshold.size())) {
                return controls.set("alarm." + alarm.name + ".threshold", payload);
            }
        }
        return "no such alarm";
    }
    return "no such command";
}

void MqttPublisher::remove_if_stale(const Incoming &message) {
    const bool empty = message.payload.empty() && !message.oversized;
    if (!message.retained || empty || own_retained_.count(message.topic) > 0) {
        return;
    }
    const bool stale_picture = message.topic == topics_.camera;
    if (stale_picture || is_own_retained_topic(settings_, identity_, topics_, message.topic)) {
        // An empty retained message is how Home Assistant is told an entity is gone.
        log_("mqtt: removing " + message.topic + ", which this camera no longer has");
        link_.publish(message.topic, "", settings_.qos, true);
    }
}

}  // namespace calvendra::service::mqtt
