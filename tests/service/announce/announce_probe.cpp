// Announces as the service would (page on ADDRESS:HTTP_PORT, stream on
// RTSP_PORT when given) until SIGTERM, printing the announcer's log lines and,
// on SIGUSR1, its state.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "announce/announce_settings.h"

namespace {
// The handlers only set these flags, and the loop in main does the printing and stopping, because
// stdio calls are not allowed inside a signal handler.
volatile sig_atomic_t stop = 0;
volatile sig_atomic_t report = 0;
}  // namespace

int main(int argc, char **argv) {
    using namespace calvendra::service::announce;
    if (argc < 4) {
        std::fprintf(stderr, "usage: announce_probe NAME ADDRESS HTTP_PORT [RTSP_PORT]\n");
        return 64;
    }
    signal(SIGTERM, [](int) { stop = 1; });
    signal(SIGUSR1, [](int) { report = 1; });
    const Listening http{argv[2], std::stoi(argv[3]), "/"};
    // Without RTSP_PORT this holds port 0, but then a null pointer is passed below, so it is not
    // announced.
    const Listening rtsp{argv[2], argc > 4 ? std::stoi(argv[4]) : 0, "/thermal"};
    std::vector<std::string> skipped;
    Announcer announcer(argv[1], services_to_announce(http, argc > 4 ? &rtsp : nullptr, skipped),
                        [](const std::string &line) {
                            std::printf("%s\n", line.c_str());
                            // Output to a pipe is fully buffered, so without the flush a reader
                            // would see nothing while the probe runs.
                            std::fflush(stdout);
                        });
    for (const std::string &s : skipped) {
        std::printf("not announced: %s\n", s.c_str());
    }
    announcer.start();
    while (!stop) {
        if (report) {
            // Cleared before printing, so a signal that arrives during the printing gives another
            // report.
            report = 0;
            std::printf("state: %s\n", to_string(announcer.state()));
            std::fflush(stdout);
        }
        usleep(20000);
    }
    announcer.stop();
    return 0;
}
