// calvendra-web: serves the live thermal image to web browsers.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "frame_hub.h"
#include "library_sensor.h"
#include "sensor_loop.h"
#include "server_options.h"
#include "web_server.h"

namespace {

// The handler writes this flag and main polls it; volatile sig_atomic_t is a type a signal handler
// may set.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

void announce(const calvendra::web::ServerOptions &options, int port) {
    // A colon marks IPv6 text, which a URL needs in brackets to keep the port apart: ::1 becomes
    // [::1]:8640.
    const bool v6 = options.address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + options.address + "]" : options.address;
    std::printf("calvendra-web: serving http://%s:%d/\n", host.c_str(), port);
    if (!calvendra::web::is_loopback_address(options.address)) {
        std::printf(
            "calvendra-web: listening on %s, not on loopback: anyone who can reach this "
            "machine on port %d can watch the camera\n",
            options.address.c_str(), port);
    }
    // When stdout is a pipe or a file it is buffered, so without this the address might not show
    // until exit.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace calvendra::web;
    std::string error;
    const auto options = parse_server_options(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "calvendra-web: %s\n%s", error.c_str(), kUsage);
        return 64;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    FrameHub hub;
    LibrarySensor sensor;
    SensorLoop loop(sensor, hub);
    WebServer server(
        hub, [&loop] { return loop.stats(); }, *options);
    // The port is bound before the sensor thread starts, so a port in use ends the program with no
    // sensor call under way.
    if (!server.start(error)) {
        std::fprintf(stderr, "calvendra-web: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    std::signal(SIGPIPE, SIG_IGN);  // a vanished client is an error return, not the end
    announce(*options, server.port());
    loop.start();

    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Streams end once the hub reports closed, and the server stops next; the loop comes last
    // because its stop may wait two seconds.
    hub.close();
    server.stop();
    if (!loop.stop()) {
        // The sensor thread still uses the objects of this frame: end here.
        std::fprintf(stderr, "calvendra-web: the sensor did not answer; leaving it mid-read\n");
        // _Exit flushes no stdio buffers and runs no destructors, which keeps hub and sensor in
        // place for the detached thread.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
