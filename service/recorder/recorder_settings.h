// The [recording] table: the service keeps the sensor's raw sub-pages on disk
// in the recording format, continuously and/or as clips around alarms.
//
//   [recording]
//   enabled = true                 # continuous recording; default off
//   directory = "/srv/camera"     # default: $STATE_DIRECTORY/recordings
//   rotate_mb = 64                 # a new file after this size (0: no limit)
//   rotate_s = 3600                # ... or after this time (0: no limit)
//   keep_mb = 1024                 # all files together stay below this (0: no limit)
//   keep_h = 168                   # files older than this go (0: kept)
//   frames_per_s = 0               # whole frames kept per second; 0: every sub-page
//   sync_s = 1                     # on the disk at least this often
//   clips = true                   # a file of its own around each alarm
//   clip_before_s = 10
//   clip_after_s = 20
//   queued_records = 256           # between the frames and a slow disk
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/command_line.h"
#include "config/table.h"

namespace calvendra::service::recorder {

struct RecordingSettings {
    bool enabled = false;
    std::string directory;
    std::uint64_t rotate_bytes = 64ull << 20;
    std::chrono::milliseconds rotate_after{3600 * 1000};
    std::uint64_t keep_bytes = 0;
    std::chrono::milliseconds keep_for{0};
    double frames_per_second = 0;  // 0: every sub-page
    std::chrono::milliseconds sync_interval{1000};
    bool clips = false;
    std::chrono::milliseconds clip_before{10000};
    std::chrono::milliseconds clip_after{20000};
    int queued_records = 256;

    bool any() const { return enabled || clips; }
};

void read_recording_table(config::Table &table, RecordingSettings &settings);
// The default directory from `state_directory` (STATE_DIRECTORY, which the
// service unit's StateDirectory= sets; null: not set); throws config::Error
// when recording is asked for without a directory.
void settle_recording(RecordingSettings &settings, const char *state_directory);
void finish_recording(const config::CommandLine &, RecordingSettings &settings);

}  // namespace calvendra::service::recorder
