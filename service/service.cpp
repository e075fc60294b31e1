/*
 * Wires the sensor, frame hub, web server, alarms and supervisor together and runs them through
 * one start and one stop. The sensor loop, the web server and the alarm engine all work on the
 * same hub, and an alarm change goes both to the log and to the event log that the web server was
 * given. The constructor connects the parts, start() sets them going and stop() takes them down,
 * consumers first. Stop signals only set a flag, which stop_requested() reports.
 */
#include "service.h"

#include <csignal>
#include <cstdio>

#include "alarms/alarm_metrics.h"
#include "sensor/session.h"

namespace calvendra::service {
namespace {

// The handler can interrupt the program at any point, so it does nothing but store to the type C++
// provides for this.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int) {
    stop_signal = 1;
}

// Data-ready low this long counts as a stall: four sub-pages, at least a second.
std::chrono::milliseconds stall_time(const sensor::SessionSettings &s) {
    // At a period of 125 ms four make 500 ms, so the floor of 1000 applies; at 500 ms the result
    // is 2000.
    const auto four = std::chrono::duration_cast<std::chrono::milliseconds>(
        4 * sensor::sub_page_period(s.refresh_rate));
    return std::max(four, std::chrono::milliseconds(1000));
}

void log_line(const std::string &line) {
    std::fprintf(stderr, "calvendra-web: %s\n", line.c_str());
}

std::string describe(const alarms::AlarmState &s) {
    char text[160];
    std::snprintf(text, sizeof text, "alarm \"%s\" %s: %.2f against %.2f%s", s.name.c_str(),
                  s.active ? "raised" : "cleared", s.value, s.threshold,
                  s.kind == alarms::Kind::rise ? " K/min" : " °C");
    return text;
}

std::string status_line(const core::SensorStats &s) {
    char text[128];
    if (!s.ready) {
        std::snprintf(text, sizeof text, "waiting for the sensor (status %d)", s.last_status);
    } else {
        std::snprintf(text, sizeof text, "%.1f sub-pages/s, %llu stalls", s.frames_per_second,
                      static_cast<unsigned long long>(s.stalls));
    }
    return text;
}

// Time the sensor thread gets to finish its read at shutdown.
constexpr std::chrono::milliseconds kSensorStopPatience{500};

}  // namespace

void install_stop_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGPIPE, SIG_IGN);  // a vanished client is an error return, not the end
}

bool stop_requested() {
    return stop_signal != 0;
}

Service::Service(const config::Settings &settings)
    : server_options_(settings.get<http::ServerOptions>()),
      scene_(settings.get<sensor::SessionSettings>().emissivity,
             settings.get<sensor::SessionSettings>().reflected_c),
      sensor_(settings.get<sensor::SessionSettings>()),
      loop_(sensor_, hub_, stall_time(settings.get<sensor::SessionSettings>())),
      server_(
          hub_, [this] { return loop_.stats(); }, server_options_, http::ServerLimits(), &metrics_),
      alarms_(settings.get<std::vector<alarms::AlarmSettings>>(), log_line),
      supervisor_([this](std::chrono::milliseconds within) { return loop_.delivering(within); },
                  [this] { return status_line(loop_.stats()); }),
      alarm_metrics_(alarms::register_alarm_metrics(metrics_, alarms_)) {
    // The sensor is given a pointer to the service's own scene, which is declared before it and so
    // outlives it.
    sensor_.use_scene(&scene_);
    const bool chess = settings.get<sensor::SessionSettings>().pattern == recording::Pattern::chess;
    hub_.set_cleaning(settings.get<denoise::FilterSettings>(),
                      chess ? denoise::Pattern::chess : denoise::Pattern::interleaved);
    server_.set_alarms([this] { return alarms::to_json(alarms_.snapshot()); }, &events_);
    alarms_.on_change([this](const alarms::AlarmState &state) {
        log_line(describe(state));
        events_.append("event: alarm\ndata: " + alarms::to_json(state) + "\n\n");
    });
}

Service::~Service() {
    stop();
}

bool Service::start(std::string &error) {
    // The web server goes first because its start can fail: on false nothing after it has been
    // started and started_ stays false, so stop() has nothing to do.
    if (!server_.start(error)) {
        return false;
    }
    loop_.start();
    alarms_.start(hub_);
    for (Consumer &c : consumers_) {
        c.start();
    }
    started_ = true;
    supervisor_.ready();
    return true;
}

bool Service::stop() {
    if (!started_) {
        return true;
    }
    // Cleared first, so the destructor's call after an explicit stop() returns true at once;
    // whether the sensor thread ended is told only by the first call.
    started_ = false;
    supervisor_.stopping();
    for (auto c = consumers_.rbegin(); c != consumers_.rend(); ++c) {
        c->stop();
    }
    alarms_.stop();
    hub_.close();
    server_.stop();
    return loop_.stop(kSensorStopPatience);
}

}  // namespace calvendra::service
