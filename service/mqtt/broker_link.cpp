#include "mqtt/broker_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/close_on_exec.h"

namespace calvendra::service::mqtt {
namespace {

void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

const char *or_null(const std::string &text) {
    return text.empty() ? nullptr : text.c_str();
}

std::string reason(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

std::string seconds(std::chrono::milliseconds delay) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", delay.count() / 1000.0);
    return text;
}

}  // namespace

BrokerLink::BrokerLink(const MqttSettings &settings, std::string client_id, std::string will_topic,
                       std::string will_payload, Log log)
    : settings_(settings),
      client_id_(std::move(client_id)),
      will_topic_(std::move(will_topic)),
      will_payload_(std::move(will_payload)),
      log_(std::move(log)) {
    initialise_library();
}

BrokerLink::~BrokerLink() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
    }
}

void BrokerLink::on_connect(mosquitto *, void *self, int rc) {
    static_cast<BrokerLink *>(self)->connack_ = rc;
}

void BrokerLink::on_disconnect(mosquitto *, void *self, int) {
    static_cast<BrokerLink *>(self)->lost_ = true;
}

void BrokerLink::on_publish(mosquitto *, void *self, int mid) {
    // Called for QoS 0 once written and for QoS 1 once acknowledged.
    static_cast<BrokerLink *>(self)->in_flight_.erase(mid);
}

void BrokerLink::begin_attempt() {
    client_ = mosquitto_new(client_id_.c_str(), true, this);
    if (client_ == nullptr) {
        drop("cannot create an MQTT client: " + std::string(std::strerror(errno)));
        return;
    }
    connack_ = -1;
    lost_ = false;
    in_flight_.clear();
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_max_inflight_messages_set(client_, kMaxInFlight * 4);
    mosquitto_will_set(client_, will_topic_.c_str(), static_cast<int>(will_payload_.size()),
                       will_payload_.data(), settings_.qos, true);
    if (!settings_.username.empty()) {
        mosquitto_username_pw_set(client_, settings_.username.c_str(), or_null(settings_.password));
    }
    if (!settings_.ca_file.empty()) {
        const int rc =
            mosquitto_tls_set(client_, settings_.ca_file.c_str(), nullptr,
                              or_null(settings_.cert_file), or_null(settings_.key_file), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            drop("cannot set up TLS with " + settings_.ca_file + ": " + reason(rc));
            return;
        }
    }
    attempt_deadline_ = Clock::now() + kConnectTimeout;
    const int rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                           settings_.keepalive_s);
    // Its socket and wake-up pair are opened without close-on-exec.
    core::mark_descriptors_close_on_exec();
    if (rc != MOSQ_ERR_SUCCESS) {
        drop("cannot connect: " + reason(rc));
    }
}

void BrokerLink::drop(const std::string &why) {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    connected_ = false;
    connected_flag_ = false;
    ++failures_;
    next_attempt_ = Clock::now() + retry_delay_;
    // Repeats of one failure are said once, so a broker away for a day
    // does not fill the log.
    if (why != last_failure_) {
        std::string said = why;
        if (!said.empty() && said.back() == '.') {
            said.pop_back();  // libmosquitto's texts end in a full stop
        }
        log_("mqtt: " + settings_.host + ":" + std::to_string(settings_.port) + ": " + said +
             "; trying again in " + seconds(retry_delay_) + " and then with growing pauses");
        last_failure_ = why;
    }
    retry_delay_ = std::min(retry_delay_ * 2, kLongestRetry);
}

bool BrokerLink::step(std::chrono::milliseconds timeout) {
    if (client_ == nullptr) {
        if (Clock::now() < next_attempt_) {
            return false;
        }
        begin_attempt();
        if (client_ == nullptr) {
            return false;
        }
    }
    const int rc = mosquitto_loop(client_, static_cast<int>(timeout.count()), 1);
    if (!connected_ && connack_ > 0) {
        drop(std::string("the broker refused the connection: ") +
             mosquitto_connack_string(connack_));
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS || lost_) {
        drop(connected_ ? "connection lost" : "cannot connect: " + reason(rc));
        return false;
    }
    if (!connected_ && connack_ == 0) {
        connected_ = true;
        connected_flag_ = true;
        ++connections_;
        retry_delay_ = kFirstRetry;
        last_failure_.clear();
        log_("mqtt: connected to " + settings_.host + ":" + std::to_string(settings_.port));
        return true;
    }
    if (!connected_ && Clock::now() > attempt_deadline_) {
        drop("no answer to the connection request");
    }
    return false;
}

bool BrokerLink::has_room(int qos) const {
    return connected_ && !mosquitto_want_write(client_) &&
           (qos == 0 || static_cast<int>(in_flight_.size()) < kMaxInFlight);
}

bool BrokerLink::publish(const std::string &topic, const std::string &payload, int qos,
                         bool retain) {
    if (!connected_) {
        return false;
    }
    int mid = 0;
    const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    if (qos > 0) {
        in_flight_.insert(mid);
    }
    ++published_;
    return true;
}

void BrokerLink::close(std::chrono::milliseconds patience) {
    if (client_ == nullptr) {
        return;
    }
    if (connected_) {
        const auto deadline = Clock::now() + patience;
        // The will only fires on an unclean end, so a clean one says it itself.
        publish(will_topic_, will_payload_, 1, true);
        while (!in_flight_.empty() && !lost_ && Clock::now() < deadline) {
            if (mosquitto_loop(client_, 10, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        mosquitto_disconnect(client_);
        for (int i = 0; i < 5 && mosquitto_want_write(client_); ++i) {
            mosquitto_loop(client_, 10, 1);
        }
    }
    mosquitto_destroy(client_);
    client_ = nullptr;
    connected_ = false;
    connected_flag_ = false;
}

LinkStats BrokerLink::stats() const {
    LinkStats s;
    s.connections = connections_;
    s.failures = failures_;
    s.published = published_;
    s.connected = connected_flag_;
    return s;
}

}  // namespace calvendra::service::mqtt
