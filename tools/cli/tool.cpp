#include "tool.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "capture/sensor_session.h"
#include "cli/progress.h"
#include "export/false_colour.h"
#include "export/frame_assembler.h"
#include "export/frame_files.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"

namespace calvendra::tools {
namespace {

namespace rec = calvendra::recording;

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) {
    interrupted.store(true);
}

// Ctrl-C ends a capture or live export after the current sub-page, with the
// file closed properly; a second Ctrl-C ends the process at once.
class InterruptGuard {
  public:
    InterruptGuard() {
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptGuard() { sigaction(SIGINT, &previous_, nullptr); }

  private:
    struct sigaction previous_ {};
};

void error_line(const std::string &message) {
    std::fprintf(stderr, "calvendra-tool: %s\n", message.c_str());
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

const char *pattern_name(rec::Pattern pattern) {
    return pattern == rec::Pattern::chess ? "chess" : "interleaved";
}

// Sub-pages per second at a refresh-rate code: 2 s for code 0, halved per step.
double sub_page_rate(int refresh_code) {
    return static_cast<double>(1 << refresh_code) / 2.0;
}

std::string utc_time(std::int64_t unix_ns) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1'000'000'000);
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return "?";
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

struct SensorArguments {
    int refresh_rate = 7;
    std::string pattern = "chess";

    void add_to(CLI::App &command) {
        command.add_option("--refresh-rate", refresh_rate, "refresh-rate code (0-7)")
            ->check(CLI::Range(0, 7))
            ->capture_default_str();
        command.add_option("--pattern", pattern, "reading pattern")
            ->check(CLI::IsMember({"chess", "interleaved"}))
            ->capture_default_str();
    }
    SensorOptions options() const {
        return {static_cast<std::uint8_t>(refresh_rate),
                pattern == "chess" ? rec::Pattern::chess : rec::Pattern::interleaved};
    }
};

std::string describe_extraction(int status) {
    switch (status) {
        case 0:
            return "ok";
        case MLX90640_TOO_MANY_BROKEN:
            return "-3, more than 4 broken pixels";
        case MLX90640_TOO_MANY_OUTLIERS:
            return "-4, more than 4 outlier pixels";
        case MLX90640_TOO_MANY_DEVIATING:
            return "-5, more than 4 deviating pixels";
        case MLX90640_ADJACENT_DEVIATING:
            return "-6, adjacent deviating pixels";
        default:
            return std::to_string(status);
    }
}

// Starts the sensor; false (with the reason printed) when it did not answer.
bool start_live_sensor(const SensorArguments &arguments, rec::Header &header) {
    header = start_sensor(arguments.options());
    if (header.settings.eeprom_status != 0) {
        error_line("no sensor answered at 0x33 (EEPROM read returned " +
                   std::to_string(header.settings.eeprom_status) + ")");
        return false;
    }
    // Decoded as the viewer does at start-up, to say at once what it will find.
    const FrameAssembler calibration(header.eeprom, header.settings.pattern);
    if (calibration.extraction_status() != 0) {
        error_line("warning: calibration " + describe_extraction(calibration.extraction_status()));
    }
    return true;
}

// ---- capture ----

struct CaptureArguments {
    std::string output;
    std::uint64_t count = 0;
    double seconds = 0;
    bool force = false;
    SensorArguments sensor;
};

std::string capture_detail(const CaptureStats &stats) {
    return std::to_string(stats.records) + " sub-pages, " + fixed(stats.seconds, 1) + " s";
}

int run_capture(const CaptureArguments &a) {
    rec::Header header;
    if (!start_live_sensor(a.sensor, header)) {
        return kExitFailure;
    }
    std::string error;
    auto writer = rec::RecordingWriter::create(a.output, header, a.force, error);
    if (!writer) {
        error_line(error);
        return kExitFailure;
    }
    const bool by_count = a.count > 0;
    Progress progress("capture", by_count ? static_cast<double>(a.count) : a.seconds);
    InterruptGuard guard;
    const CaptureStats stats =
        capture(*writer, {a.count, a.seconds}, interrupted, [&](const CaptureStats &s) {
            progress.update(by_count ? static_cast<double>(s.records) : s.seconds,
                            capture_detail(s));
        });
    std::string close_error;
    const bool closed = writer->close(close_error);
    progress.finish("captured " + capture_detail(stats) + " to " + a.output + " (" +
                    std::to_string(stats.invalid) + " invalid, " + std::to_string(stats.failed) +
                    " failed reads)" + (interrupted.load() ? ", interrupted" : ""));
    if (!stats.error.empty() || !closed) {
        error_line(stats.error.empty() ? close_error : stats.error);
        return kExitFailure;
    }
    return kExitOk;
}

// ---- reading recordings ----

struct OpenRecording {
    std::unique_ptr<rec::FileInput> input;
    std::unique_ptr<rec::RecordingReader> reader;
    rec::Header header;
    std::uint64_t damaged = 0;
};

bool open_recording(const std::string &path, OpenRecording &recording) {
    std::string error;
    recording.input = rec::FileInput::open(path, error);
    if (!recording.input) {
        error_line(error);
        return false;
    }
    recording.reader = std::make_unique<rec::RecordingReader>(*recording.input);
    if (!recording.reader->read_header(recording.header)) {
        error_line(path + ": " + recording.reader->error());
        return false;
    }
    return true;
}

// The next intact record; damage on the way is reported and counted.
bool next_record(OpenRecording &recording, const std::string &path, rec::SubPageRecord &record) {
    rec::Damage damage;
    for (;;) {
        switch (recording.reader->next(record, damage)) {
            case rec::RecordingReader::Event::record:
                return true;
            case rec::RecordingReader::Event::damage:
                recording.damaged++;
                error_line("warning: " + path + ": " + rec::describe(damage));
                break;
            case rec::RecordingReader::Event::end:
                return false;
        }
    }
}

// ---- info ----

struct InfoArguments {
    std::string input;
    bool records = false;
};

void print_header(const rec::Header &header, int extraction) {
    const rec::CaptureSettings &s = header.settings;
    std::printf("format:      version %d, started %s\n", rec::kFormatVersion,
                utc_time(s.start_unix_ns).c_str());
    std::printf("sensor:      address 0x%02X, refresh-rate code %d (%s sub-pages/s), %s pattern\n",
                s.slave_address, s.refresh_rate, fixed(sub_page_rate(s.refresh_rate), 1).c_str(),
                pattern_name(s.pattern));
    std::printf("start-up:    refresh rate %d, pattern %d, EEPROM copy %d\n", s.refresh_rate_status,
                s.pattern_status, s.eeprom_status);
    std::printf("calibration: %s\n", describe_extraction(extraction).c_str());
}

void print_pixel_list(const char *what, const std::uint16_t *list) {
    std::string numbers;
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST && list[i] != MLX90640_NO_PIXEL; i++) {
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(list[i]);
    }
    if (!numbers.empty()) {
        std::printf("%-12s %s\n", what, numbers.c_str());
    }
}

std::string status_name(int status) {
    switch (status) {
        case 0:
        case 1:
            return "sub-page " + std::to_string(status);
        case MLX90640_INVALID_FRAME:
            return "invalid pixel data (-8)";
        case MLX90640_I2C_ERROR:
            return "failed transfer (-1)";
        default:
            return "status " + std::to_string(status);
    }
}

// Counts and time span of the records of a recording.
struct RecordTally {
    explicit RecordTally(int refresh_code) : period_s(1.0 / sub_page_rate(refresh_code)) {}

    double period_s;  // the sensor's sub-page period at the recorded code
    std::map<int, std::uint64_t> by_status;
    std::uint64_t count = 0;
    std::uint64_t first_ns = 0;
    std::uint64_t last_ns = 0;
    std::uint64_t late = 0;  // gaps of more than 1.5 periods: sub-pages missed

    void add(const rec::SubPageRecord &record) {
        const double gap_s =
            (static_cast<double>(record.timestamp_ns) - static_cast<double>(last_ns)) / 1e9;
        late += count > 0 && gap_s > 1.5 * period_s;
        first_ns = count == 0 ? record.timestamp_ns : first_ns;
        last_ns = record.timestamp_ns;
        count++;
        by_status[record.status]++;
    }

    void print() const {
        std::string statuses;
        for (const auto &[status, n] : by_status) {
            statuses +=
                (statuses.empty() ? " (" : ", ") + status_name(status) + ": " + std::to_string(n);
        }
        std::printf("records:     %llu%s%s\n", static_cast<unsigned long long>(count),
                    statuses.c_str(), statuses.empty() ? "" : ")");
        if (count > 1) {
            const double span =
                (static_cast<double>(last_ns) - static_cast<double>(first_ns)) / 1e9;
            std::printf("time:        %s s, %s ms between sub-pages on average\n",
                        fixed(span, 3).c_str(),
                        fixed(span * 1e3 / static_cast<double>(count - 1), 3).c_str());
            std::printf("gaps:        %llu longer than 1.5 sub-page periods (%s ms)\n",
                        static_cast<unsigned long long>(late), fixed(period_s * 1e3, 3).c_str());
        }
    }
};

void print_record_line(const rec::SubPageRecord &record, const paramsMLX90640 &calibration) {
    const float ta = MLX90640_GetTa(record.frame.data(), &calibration);
    std::printf("%10u %12.6f %7d %9d %9.3f\n", record.sequence,
                static_cast<double>(record.timestamp_ns) / 1e9, record.status,
                record.frame[rec::kFrameWords - 1], static_cast<double>(ta));
}

int run_info(const InfoArguments &a) {
    OpenRecording recording;
    if (!open_recording(a.input, recording)) {
        return kExitFailure;
    }
    FrameAssembler assembler(recording.header.eeprom, recording.header.settings.pattern);
    print_header(recording.header, assembler.extraction_status());
    print_pixel_list("broken:", assembler.calibration().brokenPixels);
    print_pixel_list("outliers:", assembler.calibration().outlierPixels);
    if (a.records) {
        std::printf("%10s %12s %7s %9s %9s\n", "record", "time/s", "status", "sub-page", "Ta/°C");
    }
    RecordTally tally(recording.header.settings.refresh_rate);
    rec::SubPageRecord record;
    while (next_record(recording, a.input, record)) {
        tally.add(record);
        if (a.records) {
            print_record_line(record, assembler.calibration());
        }
    }
    tally.print();
    std::printf("damage:      %llu damaged stretch%s\n",
                static_cast<unsigned long long>(recording.damaged),
                recording.damaged == 1 ? "" : "es");
    return recording.damaged > 0 ? kExitDamaged : kExitOk;
}

// ---- export ----

struct ExportArguments {
    std::string input;
    bool live = false;
    std::string csv_dir;
    std::string png_dir;
    int scale = 1;
    bool auto_range = false;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    SensorArguments sensor;
};

std::string frame_name(std::uint64_t index, const char *extension) {
    char name[48];
    std::snprintf(name, sizeof name, "frame-%06llu.%s", static_cast<unsigned long long>(index),
                  extension);
    return name;
}

bool make_directory(const std::string &dir) {
    std::error_code error;
    if (dir.empty() || std::filesystem::is_directory(dir) ||
        std::filesystem::create_directories(dir, error)) {
        return true;
    }
    error_line("cannot create " + dir + ": " + error.message());
    return false;
}

bool write_frame(const ExportArguments &a, std::uint64_t index, const float *temperatures) {
    std::string error;
    if (!a.csv_dir.empty() &&
        !write_file(a.csv_dir + "/" + frame_name(index, "csv"), frame_csv(temperatures), error)) {
        error_line(error);
        return false;
    }
    if (!a.png_dir.empty()) {
        const ColourScale scale = a.auto_range ? auto_scale(temperatures) : kViewerScale;
        if (!write_png(a.png_dir + "/" + frame_name(index, "png"),
                       portrait_image(temperatures, scale, a.scale), kImageWidth * a.scale,
                       kImageHeight * a.scale, error)) {
            error_line(error);
            return false;
        }
    }
    return true;
}

struct ExportStats {
    std::uint64_t frames_seen = 0;
    std::uint64_t written = 0;
    std::uint64_t skipped_sub_pages = 0;
};

// Feeds sub-pages from `next` until enough frames are written; false when
// writing failed.
bool export_loop(const ExportArguments &a, FrameAssembler &assembler,
                 const std::function<bool(rec::SubPageRecord &)> &next, ExportStats &stats) {
    Progress progress("export", static_cast<double>(a.count));
    rec::SubPageRecord record;
    while ((a.count == 0 || stats.written < a.count) && !interrupted.load() && next(record)) {
        const auto result = assembler.add(record.frame, record.status);
        stats.skipped_sub_pages += result == FrameAssembler::Result::skipped;
        if (result != FrameAssembler::Result::complete) {
            continue;
        }
        const std::uint64_t index = stats.frames_seen++;
        if (index < a.first) {
            continue;
        }
        if (!write_frame(a, index, assembler.temperatures())) {
            return false;
        }
        stats.written++;
        progress.update(static_cast<double>(stats.written),
                        std::to_string(stats.written) + " frames");
    }
    std::string where = a.csv_dir;
    if (!a.png_dir.empty() && a.png_dir != a.csv_dir) {
        where += (where.empty() ? "" : " and ") + a.png_dir;
    }
    progress.finish("exported " + std::to_string(stats.written) + " frames to " + where + " (" +
                    std::to_string(stats.skipped_sub_pages) + " sub-pages skipped as invalid)");
    return true;
}

int export_live(const ExportArguments &a, ExportStats &stats) {
    rec::Header header;
    if (!start_live_sensor(a.sensor, header)) {
        return kExitFailure;
    }
    FrameAssembler assembler(header.eeprom, header.settings.pattern);
    SubPageReader reader;
    InterruptGuard guard;
    ExportArguments live = a;
    live.count = a.count == 0 ? 1 : a.count;
    int failures_in_a_row = 0;
    const bool written = export_loop(
        live, assembler,
        [&](rec::SubPageRecord &record) {
            record = reader.next();
            failures_in_a_row = record.status == MLX90640_I2C_ERROR ? failures_in_a_row + 1 : 0;
            return failures_in_a_row < kFailuresInARowToGiveUp;
        },
        stats);
    if (failures_in_a_row >= kFailuresInARowToGiveUp) {
        error_line("the sensor stopped answering (" + std::to_string(kFailuresInARowToGiveUp) +
                   " failed reads in a row)");
        return kExitFailure;
    }
    return written ? kExitOk : kExitFailure;
}

int run_export(const ExportArguments &a) {
    if (!make_directory(a.csv_dir) || !make_directory(a.png_dir)) {
        return kExitFailure;
    }
    ExportStats stats;
    if (a.live) {
        return export_live(a, stats);
    }
    OpenRecording recording;
    if (!open_recording(a.input, recording)) {
        return kExitFailure;
    }
    FrameAssembler assembler(recording.header.eeprom, recording.header.settings.pattern);
    const bool ok = export_loop(
        a, assembler,
        [&](rec::SubPageRecord &record) { return next_record(recording, a.input, record); }, stats);
    if (!ok) {
        return kExitFailure;
    }
    return recording.damaged > 0 ? kExitDamaged : kExitOk;
}

// ---- command line ----

void add_capture(CLI::App &app, CaptureArguments &a) {
    CLI::App *command = app.add_subcommand("capture", "record sub-pages from the sensor");
    command->add_option("-o,--output", a.output, "recording file to write")->required();
    auto *count = command->add_option("-n,--count", a.count, "number of sub-pages to record")
                      ->check(CLI::PositiveNumber);
    auto *seconds = command->add_option("-t,--seconds", a.seconds, "seconds to record for")
                        ->check(CLI::PositiveNumber);
    count->excludes(seconds);
    command->add_flag("-f,--force", a.force, "replace an existing file");
    a.sensor.add_to(*command);
    command->callback([count, seconds] {
        if (count->count() == 0 && seconds->count() == 0) {
            throw CLI::RequiredError("--count or --seconds");
        }
    });
}

void add_export(CLI::App &app, ExportArguments &a) {
    CLI::App *command = app.add_subcommand("export", "write full frames as CSV and/or PNG files");
    auto *input = command->add_option("recording", a.input, "recording to read ('-' for stdin)");
    auto *live = command->add_flag("--live", a.live, "read frames from the sensor instead");
    input->excludes(live);
    auto *csv = command->add_option("--csv", a.csv_dir, "directory for frame-NNNNNN.csv");
    auto *png = command->add_option("--png", a.png_dir, "directory for frame-NNNNNN.png");
    command->add_option("--scale", a.scale, "PNG upscaling factor")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    command->add_flag("--auto-range", a.auto_range,
                      "colour from the frame's minimum to maximum instead of 5-50 °C");
    command->add_option("--first", a.first, "skip this many frames first");
    command->add_option("-n,--count", a.count, "frames to write (default all; live: 1)");
    a.sensor.add_to(*command);
    command->callback([input, live, csv, png] {
        if (input->count() == 0 && live->count() == 0) {
            throw CLI::RequiredError("a recording or --live");
        }
        if (csv->count() == 0 && png->count() == 0) {
            throw CLI::RequiredError("--csv or --png");
        }
    });
}

void add_info(CLI::App &app, InfoArguments &a) {
    CLI::App *command = app.add_subcommand("info", "describe a recording and check it");
    command->add_option("recording", a.input, "recording to read ('-' for stdin)")->required();
    command->add_flag("--records", a.records, "list every record");
}

}  // namespace

int run_tool(int argc, const char *const *argv) {
    CLI::App app{
        "Calvendra companion tool: record the thermal sensor, check recordings and "
        "export frames"};
    app.name("calvendra-tool");
    app.require_subcommand(1);
    CaptureArguments capture_arguments;
    ExportArguments export_arguments;
    InfoArguments info_arguments;
    add_capture(app, capture_arguments);
    add_export(app, export_arguments);
    add_info(app, info_arguments);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    if (app.got_subcommand("capture")) {
        return run_capture(capture_arguments);
    }
    if (app.got_subcommand("export")) {
        return run_export(export_arguments);
    }
    return run_info(info_arguments);
}

}  // namespace calvendra::tools
