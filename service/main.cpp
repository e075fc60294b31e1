// calvendra-web: the board service. One sensor session feeds the browser
// page and every consumer added below from the same frames.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "config/command_line.h"
#include "control/runtime_controls.h"
#include "http/server_options.h"
#include "recorder/recorder.h"
#include "service.h"
#include "service_config.h"
#include "share/share_settings.h"
#include "share/subpage_share.h"
#ifdef CALVENDRA_WITH_MQTT
#include "mqtt/mqtt_publisher.h"
#endif

namespace {

// Failures after the settings have loaded return 1 instead, so a caller can tell settings that
// need editing from a start that failed.
constexpr int kExitUsage = 64;  // a bad command line or configuration

void announce(const calvendra::service::http::ServerOptions &options, int port,
              bool takes_ipv4_too) {
    const bool v6 = options.address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + options.address + "]" : options.address;
    std::printf("calvendra-web: serving http://%s:%d/\n", host.c_str(), port);
    // Only the IPv6 wildcard may or may not cover IPv4 as well, depending on the system, so no
    // other address gets this line.
    if (options.address == "::") {
        std::printf(takes_ipv4_too ? "calvendra-web: on IPv6 and IPv4 alike\n"
                                   : "calvendra-web: on IPv6 only: this system keeps IPv4 off "
                                     "IPv6 sockets; listen on 0.0.0.0 for IPv4\n");
    }
    if (!calvendra::service::http::is_loopback_address(options.address) &&
        !options.auth.enabled()) {
        std::printf(
            "calvendra-web: listening on %s, not on loopback, without access control: anyone "
            "who can reach this machine on port %d can watch the camera (set a token or a "
            "password in [http.auth])\n",
            options.address.c_str(), port);
    }
    // Standard output into a pipe or file is buffered in full, and the main loop prints nothing
    // more, so without the flush these lines would stay unseen until exit.
    std::fflush(stdout);
}

// The page's address as another machine would reach it: the listening
// address, or this machine's name when the server listens on every address.
std::string page_url(const calvendra::service::http::ServerOptions &options, int port) {
    std::string host = options.address;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        // The zero-filled buffer and the size less one keep the name terminated even where
        // gethostname cuts a long one without ending it.
        char name[256] = "";
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
            // An empty result means that no address another machine could use is known.
            return std::string();
        }
        host = name;
    } else if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

// Everything is wired up before service.start(): settings, then consumers, then controls. Returns
// 0 for help, a passed check or a requested stop, 64 for bad settings and 1 when sharing or the
// service cannot start.
int main(int argc, char **argv) {
    using namespace calvendra::service;
    std::string error;
    const auto command_line = config::parse_command_line(argc, argv, error);
    if (!command_line) {
        std::fprintf(stderr, "calvendra-web: %s\n%s", error.c_str(), config::kUsage);
        return kExitUsage;
    }
    // Answered before any settings are loaded, so help works with a broken configuration too.
    if (command_line->help) {
        std::fputs(config::kUsage, stdout);
        return 0;
    }
    // Every value is checked here, before the sensor or the network is touched.
    config::Settings settings;
    try {
        settings = load_service_settings(*command_line);
    } catch (const config::Error &e) {
        std::fprintf(stderr, "calvendra-web: %s\n", e.what());
        return kExitUsage;
    }
    for (const std::string &warning : settings.warnings()) {
        std::fprintf(stderr, "calvendra-web: warning: %s\n", warning.c_str());
    }
    // A check ends before the Service is built, and warnings alone still exit with 0.
    if (command_line->check) {
        if (settings.warnings().empty()) {
            std::printf("calvendra-web: the settings are good\n");
        } else {
            std::printf("calvendra-web: the settings work, but mind the %zu warning%s above\n",
                        settings.warnings().size(), settings.warnings().size() == 1 ? "" : "s");
        }
        return 0;
    }

    // Declared before the locals that refer to it, so it is destroyed after them.
    Service service(settings);
    // Consumers: each pulls frames from service.hub() on its own thread.
    if (const auto &share = settings.get<share::ShareSettings>(); share.enabled) {
        auto &sharing = service.add(
            std::make_unique<share::SubpageShare>(service.hub(), share.options, service.metrics()));
        // Listening happens here rather than in start(), so a failure ends the program before the
        // service has started.
        if (!sharing.listen(error)) {
            std::fprintf(stderr, "calvendra-web: %s\n", error.c_str());
            return 1;
        }
    }
    // Declared outside the block below because the registration has to last as long as the service
    // runs, not just until the block ends.
    core::MetricsRegistry::Registration recorder_metrics;
    // Does not own the recorder, which is moved into the service. Null means there is none, and
    // the code below tests for that.
    recorder::Recorder *recorder = nullptr;
    // Stands in while there is no recorder, so /status still has a "recording" object; replaced
    // below when one is added.
    service.set_recording_status([] { return recorder::to_json(recorder::RecorderStatus{}); });
    if (const auto &recording = settings.get<recorder::RecordingSettings>(); recording.any()) {
        recorder = &service.add(std::make_unique<recorder::Recorder>(
            service.hub(), recording, [](const std::string &line) {
                std::fprintf(stderr, "calvendra-web: %s\n", line.c_str());
            }));
        service.alarms().on_change(
            [recorder](const alarms::AlarmState &state) { recorder->alarm_changed(state); });
        service.set_recording_status([recorder] { return recorder::to_json(recorder->status()); });
        recorder_metrics = service.metrics().add([recorder](std::vector<core::MetricFamily> &out) {
            recorder::add_metric_families(recorder->status(), out);
        });
    }
    // Runtime controls (emissivity, reflected temperature, recording, alarm
    // thresholds), kept in the state directory when there is one.
    const char *state_directory = std::getenv("STATE_DIRECTORY");
    const auto &sensor_settings = settings.get<calvendra::sensor::SessionSettings>();
    // A callback left empty marks a control as not available. The MQTT set-up below reads the same
    // two callbacks to decide what it offers.
    control::Targets targets;
    targets.scene = &service.scene();
    // A recorder can exist with `enabled` off, since any() alone decides whether it is created;
    // pausing is then not offered.
    if (recorder != nullptr && settings.get<recorder::RecordingSettings>().enabled) {
        targets.pause_recording = [recorder](bool held) { recorder->hold(held); };
    }
    if (!service.alarms().empty()) {
        targets.set_alarm_threshold =
            [&service](const std::string &name, std::optional<double> threshold, std::string &why) {
                return service.alarms().set_threshold(name, threshold, why);
            };
    }
    // An unset or empty STATE_DIRECTORY gives an empty path, while "/var/lib/board" gives
    // "/var/lib/board/controls". The configured emissivity and reflected temperature go in as the
    // starting values.
    control::RuntimeControls controls(targets,
                                      state_directory != nullptr && *state_directory != '\0'
                                          ? std::string(state_directory) + "/controls"
                                          : std::string(),
                                      sensor_settings.emissivity, sensor_settings.reflected_c);
    // Runs before the service starts, so that earlier settings are back before any client can
    // change or read them.
    controls.restore(
        [](const std::string &line) { std::fprintf(stderr, "calvendra-web: %s\n", line.c_str()); });
    // Both callbacks hold `controls` by reference, so they must not run once main's locals are
    // gone.
    service.set_controls(
        [&controls](const std::string &name, const std::string &value) {
            const control::Answer answer = controls.set(name, value);
            // A successful answer can still carry text, which is logged after a semicolon. A
            // refusal is not logged, only returned to the client.
            if (answer.ok) {
                std::fprintf(stderr, "calvendra-web: control %s set to %s%s%s\n", name.c_str(),
                             value.c_str(), answer.error.empty() ? "" : "; ", answer.error.c_str());
            }
            return http::ControlAnswer{answer.ok, answer.error};
        },
        [&controls] { return controls.to_json(); });

#ifdef CALVENDRA_WITH_MQTT
    if (const auto &mqtt = settings.get<mqtt::MqttSettings>(); mqtt.enabled) {
        // These are callbacks so that the publisher gets current values each time it asks. The
        // page address in particular depends on the port, which is not settled before the server
        // starts.
        mqtt::PublisherSources sources{
            service.hub(),
            [&service] { return service.sensor_stats(); },
            [&service] { return service.alarms().snapshot(); },
            &service.metrics(),
            [recorder] { return recorder ? recorder::to_json(recorder->status()) : std::string(); },
            [&service] { return page_url(service.server_options(), service.port()); }};
        // The same controls as the page's, through the same checks.
        sources.controls.set = [&controls](const std::string &name, const std::string &value) {
            const control::Answer answer = controls.set(name, value);
            if (answer.ok && !answer.error.empty()) {
                std::fprintf(stderr, "calvendra-web: control %s: %s\n", name.c_str(),
                             answer.error.c_str());
            }
            // Here an empty string means success, so text that comes with a success is logged
            // above instead of returned, where it would read as a refusal.
            return answer.ok ? std::string() : answer.error;
        };
        sources.controls.json = [&controls] { return controls.to_json(); };
        sources.controls.recording = static_cast<bool>(targets.pause_recording);
        sources.controls.thresholds = static_cast<bool>(targets.set_alarm_threshold);
        // Needs only a recorder, unlike pausing, which also needs `enabled`.
        if (recorder != nullptr) {
            sources.controls.snapshot = [recorder] { recorder->snapshot(); };
        }
        service.add(std::make_unique<mqtt::MqttPublisher>(
            mqtt, std::move(sources), [](const std::string &line) {
                std::fprintf(stderr, "calvendra-web: %s\n", line.c_str());
            }));
    }
#endif

    install_stop_signals();
    // Has to follow all the set_ and add() calls above, since the server's callbacks must be in
    // place before it starts.
    if (!service.start(error)) {
        std::fprintf(stderr, "calvendra-web: %s\n", error.c_str());
        return 1;
    }
    announce(service.server_options(), service.port(), service.takes_ipv4_too());

    // A stop request is noticed within about 50 ms.
    while (!stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!service.stop()) {
        // The sensor thread still uses the service's objects: end here.
        std::fprintf(stderr, "calvendra-web: the sensor did not answer; leaving it mid-read\n");
        // _Exit runs no destructors, which would free objects still in use, and writes out no
        // stdio buffers, so standard output is flushed by hand first.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
