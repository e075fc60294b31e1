// calvendra-tool capture: record sub-pages from the sensor to a file.
#include "cli/command_common.h"
#include "cli/progress.h"
#include "cli/tool.h"
#include "recording/recording_writer.h"

namespace calvendra::tools {
namespace {

namespace rec = calvendra::recording;

struct CaptureArguments {
    std::string output;
    std::uint64_t count = 0;
    double seconds = 0;
    bool force = false;
    SensorArguments sensor;
};

// Used for both the running line and the closing message, as in "120 sub-pages, 3.8 s".
std::string capture_detail(const CaptureStats &stats) {
    return std::to_string(stats.records) + " sub-pages, " + fixed(stats.seconds, 1) + " s";
}

// The sensor is started before the output is created: the file needs the session's header, and a
// sensor that does not answer ends the command before the output path is touched.
int run_capture(const CaptureArguments &a) {
    auto session = start_live_sensor(a.sensor);
    if (!session) {
        return kExitFailure;
    }
    std::string error;
    auto writer = rec::RecordingWriter::create(a.output, session->header(), a.force, error);
    if (!writer) {
        error_line(error);
        return kExitFailure;
    }
    // Progress is measured in the unit of the limit that was given, sub-pages or seconds, so the
    // total here and the value passed to update must follow the same choice.
    const bool by_count = a.count > 0;
    Progress progress("capture", by_count ? static_cast<double>(a.count) : a.seconds);
    InterruptGuard guard;
    const CaptureStats stats =
        capture(*session, *writer, {a.count, a.seconds}, interrupted, [&](const CaptureStats &s) {
            progress.update(by_count ? static_cast<double>(s.records) : s.seconds,
                            capture_detail(s));
        });
    // Closed however the capture ended, so the records gathered so far are kept. The separate
    // string leaves an earlier capture error intact, and that one is reported first.
    std::string close_error;
    const bool closed = writer->close(close_error);
    progress.finish("captured " + capture_detail(stats) + " to " + a.output + " (" +
                    std::to_string(stats.invalid) + " invalid, " + std::to_string(stats.failed) +
                    " failed reads)" + (interrupted.load() ? ", interrupted" : ""));
    // An interrupt is no failure: with the file closed properly, Ctrl-C gives kExitOk.
    if (!stats.error.empty() || !closed) {
        error_line(stats.error.empty() ? close_error : stats.error);
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

Command add_capture_command(CLI::App &app) {
    // Shared with the run function returned below, because the parser writes into these fields
    // after this function has returned.
    auto a = std::make_shared<CaptureArguments>();
    CLI::App *command = app.add_subcommand("capture", "record sub-pages from the sensor");
    command->add_option("-o,--output", a->output, "recording file to write")->required();
    auto *count = command->add_option("-n,--count", a->count, "number of sub-pages to record")
                      ->check(CLI::PositiveNumber);
    auto *seconds = command->add_option("-t,--seconds", a->seconds, "seconds to record for")
                        ->check(CLI::PositiveNumber);
    // Together with the callback below this leaves exactly one limit set, so the other stays 0,
    // which capture takes as no limit.
    count->excludes(seconds);
    command->add_flag("-f,--force", a->force, "replace an existing file");
    a->sensor.add_to(*command);
    command->callback([count, seconds] {
        if (count->count() == 0 && seconds->count() == 0) {
            throw CLI::RequiredError("--count or --seconds");
        }
    });
    return {command, [a] { return run_capture(*a); }};
}

}  // namespace calvendra::tools
