// The board service: one sensor session feeding every consumer from the same
// frames. The service owns the hub, the sensor thread and the web server;
// consumers (MQTT, recorder, socket sharing, ...) are added in main.cpp, pull
// frames from hub() on their own threads, start after the server and stop
// before it, in reverse order, so the last word they say (MQTT's "offline")
// goes out while everything else still runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alarms/alarm_engine.h"
#include "config/settings.h"
#include "core/frame_hub.h"
#include "core/library_sensor.h"
#include "core/metrics.h"
#include "core/sensor_loop.h"
#include "http/event_log.h"
#include "http/server_options.h"
#include "http/web_server.h"
#include "supervisor.h"

namespace calvendra::service {

class Service {
  public:
    explicit Service(const config::Settings &settings);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    core::FrameHub &hub() { return hub_; }
    // What /metrics shows: consumers add their families here (metrics.h).
    core::MetricsRegistry &metrics() { return metrics_; }
    core::SensorStats sensor_stats() const { return loop_.stats(); }
    const core::SensorLoop &sensor_loop() const { return loop_; }
    // The alarms' states (snapshot() from any thread) and their changes
    // (on_change() before start()).
    alarms::AlarmEngine &alarms() { return alarms_; }
    // The emissivity and reflected temperature the sensor thread computes
    // with, changeable while it runs (control/).
    core::Scene &scene() { return scene_; }

    // Runtime controls for /control and /status (http::WebServer::set_controls); before start().
    void set_controls(http::ControlSetter set, std::function<std::string()> json) {
        server_.set_controls(std::move(set), std::move(json));
    }

    // What /status shows as "recording" (the recorder's JSON); before start().
    void set_recording_status(std::function<std::string()> json) {
        server_.set_recording(std::move(json));
    }

    // Takes a consumer with start() and stop(); start() runs in start(),
    // stop() in stop() before the server and the sensor end.
    template <typename Consumer>
    Consumer &add(std::unique_ptr<Consumer> consumer) {
        Consumer &ref = *consumer;
        std::shared_ptr<Consumer> owned(std::move(consumer));
        consumers_.push_back({[owned] { owned->start(); }, [owned] { owned->stop(); }});
        return ref;
    }

    // The web server, then the sensor thread, then the consumers. False, with
    // `error` set, when the server cannot listen.
    bool start(std::string &error);
    int port() const { return server_.port(); }
    bool takes_ipv4_too() const { return server_.takes_ipv4_too(); }
    const http::ServerOptions &server_options() const { return server_options_; }

    // Consumers (newest first), the server, then the sensor thread. False
    // when the sensor thread is stuck in a call and must be left to the
    // process end.
    bool stop();

  private:
    struct Consumer {
        std::function<void()> start;
        std::function<void()> stop;
    };

    core::MetricsRegistry metrics_;  // first in, last out: outlives every registration
    http::ServerOptions server_options_;
    core::FrameHub hub_;
    core::Scene scene_;
    core::LibrarySensor sensor_;
    core::SensorLoop loop_;
    http::WebServer server_;
    http::EventLog events_;
    alarms::AlarmEngine alarms_;
    Supervisor supervisor_;
    core::MetricsRegistry::Registration alarm_metrics_;
    std::vector<Consumer> consumers_;
    bool started_ = false;
};

// Waits for SIGTERM or SIGINT (which it takes over); SIGPIPE is ignored.
void install_stop_signals();
bool stop_requested();

}  // namespace calvendra::service
