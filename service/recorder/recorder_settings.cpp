#include "recorder/recorder_settings.h"

#include <cmath>
#include <cstdlib>

namespace calvendra::service::recorder {
namespace {

void megabytes(config::Table &table, const std::string &key, std::uint64_t &bytes) {
    double mb = static_cast<double>(bytes) / (1 << 20);
    table.number(key, mb, 0.0, 1e7);
    bytes = static_cast<std::uint64_t>(std::llround(mb * (1 << 20)));
}

}  // namespace

void read_recording_table(config::Table &table, RecordingSettings &s) {
    table.flag("enabled", s.enabled);
    table.text("directory", s.directory);
    megabytes(table, "rotate_mb", s.rotate_bytes);
    table.seconds("rotate_s", s.rotate_after, 0.0, 7 * 24 * 3600.0);
    megabytes(table, "keep_mb", s.keep_bytes);
    double hours = static_cast<double>(s.keep_for.count()) / 3.6e6;
    table.number("keep_h", hours, 0.0, 24.0 * 3650);
    s.keep_for = std::chrono::milliseconds(std::llround(hours * 3.6e6));
    table.number("frames_per_s", s.frames_per_second, 0.0, 32.0);
    table.seconds("sync_s", s.sync_interval, 0.05, 3600.0);
    table.flag("clips", s.clips);
    // The ring before an alarm is held in memory: a minute is at most 6.5 MB.
    table.seconds("clip_before_s", s.clip_before, 0.0, 60.0);
    table.seconds("clip_after_s", s.clip_after, 0.0, 3600.0);
    table.whole("queued_records", s.queued_records, 8, 4096);
    if (!s.directory.empty() && s.directory.front() != '/') {
        table.fail("directory", "the directory must be an absolute path");
    }
    // The file being written counts against the limit at its full size, so
    // the limit must leave room for at least two of them.
    if (s.keep_bytes > 0 && (s.rotate_bytes == 0 || 2 * s.rotate_bytes > s.keep_bytes)) {
        table.fail("keep_mb", "keep_mb must be at least twice rotate_mb (and rotate_mb set)");
    }
}

void settle_recording(RecordingSettings &s, const char *state_directory) {
    std::string directory = state_directory ? state_directory : "";
    directory = directory.substr(0, directory.find(':'));  // the first of several
    if (s.directory.empty() && !directory.empty()) {
        s.directory = directory + "/recordings";
    }
    if (s.any() && s.directory.empty()) {
        throw config::Error(
            "[recording]: recording needs a directory (the service unit gives "
            "/var/lib/calvendra/recordings by default)");
    }
}

void finish_recording(const config::CommandLine &, RecordingSettings &s) {
    settle_recording(s, std::getenv("STATE_DIRECTORY"));
}

}  // namespace calvendra::service::recorder
