// calvendra-tool export: full frames as CSV and PNG files, from a recording
// or live from the sensor.
#include <cstdio>
#include <filesystem>

#include "cli/command_common.h"
#include "cli/progress.h"
#include "cli/tool.h"
#include "export/false_colour.h"
#include "export/frame_assembler.h"
#include "export/frame_files.h"
#include "imaging/frame_csv.h"

namespace calvendra::tools {
namespace {

namespace rec = calvendra::recording;

// An empty directory means that format was not asked for. A count of 0 means all frames of a
// recording, but export_live turns it into 1.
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

// Zero padding keeps names in frame order when sorted as text: index 42 gives "frame-000042.csv".
// From 1000000 on the name grows a digit instead of being cut, and the buffer has room for the
// largest 64-bit index.
std::string frame_name(std::uint64_t index, const char *extension) {
    char name[48];
    std::snprintf(name, sizeof name, "frame-%06llu.%s", static_cast<unsigned long long>(index),
                  extension);
    return name;
}

// An empty name counts as success because that format is not wanted. An existing directory is
// tested for first, since create_directories returns false when it had nothing to create.
bool make_directory(const std::string &dir) {
    std::error_code error;
    if (dir.empty() || std::filesystem::is_directory(dir) ||
        std::filesystem::create_directories(dir, error)) {
        return true;
    }
    error_line("cannot create " + dir + ": " + error.message());
    return false;
}

// Writes the frame in each format that has a directory. A CSV already written stays in place if
// the PNG after it fails.
bool write_frame(const ExportArguments &a, std::uint64_t index, const float *temperatures) {
    std::string error;
    if (!a.csv_dir.empty() && !write_file(a.csv_dir + "/" + frame_name(index, "csv"),
                                          imaging::frame_csv(temperatures), error)) {
        error_line(error);
        return false;
    }
    if (!a.png_dir.empty()) {
        // With auto-range the scale is worked out anew for every frame, so the same colour can
        // mean different temperatures in two files; the fixed scale keeps them comparable.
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
    // The order of the tests matters: next comes last, so no further sub-page is read once enough
    // frames are written or Ctrl-C was pressed. A false from next is treated as a normal end of
    // input.
    while ((a.count == 0 || stats.written < a.count) && !interrupted.load() && next(record)) {
        const auto result = assembler.add(record.frame, record.status);
        stats.skipped_sub_pages += result == FrameAssembler::Result::skipped;
        // One sub-page need not finish a frame; until the assembler reports a complete one there
        // is nothing to write.
        if (result != FrameAssembler::Result::complete) {
            continue;
        }
        // Counts complete frames from 0, including those passed over by --first, so file names
        // give the place in the source. With --first 5 and --count 2 the files are numbered 5 and
        // 6, while written ends at 2.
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
    // A directory shared by both formats is named once.
    std::string where = a.csv_dir;
    if (!a.png_dir.empty() && a.png_dir != a.csv_dir) {
        where += (where.empty() ? "" : " and ") + a.png_dir;
    }
    progress.finish("exported " + std::to_string(stats.written) + " frames to " + where + " (" +
                    std::to_string(stats.skipped_sub_pages) + " sub-pages skipped as invalid)");
    return true;
}

// Feeds the same loop as a recording does, with session reads in place of file records. The guard
// is created after the sensor has started, so Ctrl-C during start-up still has its ordinary
// effect.
int export_live(const ExportArguments &a, ExportStats &stats) {
    auto session = start_live_sensor(a.sensor);
    if (!session) {
        return kExitFailure;
    }
    FrameAssembler assembler(session->header().eeprom, session->header().settings.pattern);
    InterruptGuard guard;
    // A copy, because the arguments are const and a count of 0 would make the shared loop run on
    // until interrupted.
    ExportArguments live = a;
    live.count = a.count == 0 ? 1 : a.count;
    int failures_in_a_row = 0;
    const bool written = export_loop(
        live, assembler,
        [&](rec::SubPageRecord &record) {
            // A failed read is still handed to the assembler with its status, until the tenth in a
            // row, when returning false ends the loop.
            record = session->read();
            failures_in_a_row = record.status == MLX90640_I2C_ERROR ? failures_in_a_row + 1 : 0;
            return failures_in_a_row < kFailuresInARowToGiveUp;
        },
        stats);
    // Tested before the loop's own result, because export_loop sees a lost sensor as the end of
    // its input and returns true.
    if (failures_in_a_row >= kFailuresInARowToGiveUp) {
        error_line("the sensor stopped answering (" + std::to_string(kFailuresInARowToGiveUp) +
                   " failed reads in a row)");
        return kExitFailure;
    }
    return written ? kExitOk : kExitFailure;
}

// The directories are made before any input is opened, so a bad output path is reported without
// starting the sensor or reading a recording.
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
    // Calibration comes from the EEPROM copy and pattern stored in the recording, so no sensor is
    // needed.
    FrameAssembler assembler(recording.header.eeprom, recording.header.settings.pattern);
    const bool ok = export_loop(
        a, assembler,
        [&](rec::SubPageRecord &record) { return next_record(recording, a.input, record); }, stats);
    if (!ok) {
        return kExitFailure;
    }
    // Damage does not stop the export: the intact records around it are used, and the exit code
    // tells a script that some were lost.
    return recording.damaged > 0 ? kExitDamaged : kExitOk;
}

}  // namespace

Command add_export_command(CLI::App &app) {
    auto a = std::make_shared<ExportArguments>();
    CLI::App *command = app.add_subcommand("export", "write full frames as CSV and/or PNG files");
    auto *input = command->add_option("recording", a->input, "recording to read ('-' for stdin)");
    auto *live = command->add_flag("--live", a->live, "read frames from the sensor instead");
    // The parser refuses both sources at once and the callback below refuses neither, so
    // run_export can choose by the live flag alone.
    input->excludes(live);
    auto *csv = command->add_option("--csv", a->csv_dir, "directory for frame-NNNNNN.csv");
    auto *png = command->add_option("--png", a->png_dir, "directory for frame-NNNNNN.png");
    command->add_option("--scale", a->scale, "PNG upscaling factor")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    command->add_flag("--auto-range", a->auto_range,
                      "colour from the frame's minimum to maximum instead of 5-50 °C");
    command->add_option("--first", a->first, "skip this many frames first");
    command->add_option("-n,--count", a->count, "frames to write (default all; live: 1)");
    a->sensor.add_to(*command);
    command->callback([input, live, csv, png] {
        if (input->count() == 0 && live->count() == 0) {
            throw CLI::RequiredError("a recording or --live");
        }
        if (csv->count() == 0 && png->count() == 0) {
            throw CLI::RequiredError("--csv or --png");
        }
    });
    return {command, [a] { return run_export(*a); }};
}

}  // namespace calvendra::tools
