// The service's recorder: the sensor's raw sub-pages into files of the
// recording format, continuously (rotated, old files removed) and as clips
// around alarms. One thread pulls frames from the hub into a bounded queue,
// counting what it has to drop; another writes them, so neither the sensor
// nor any other consumer ever waits for the disk. A full or read-only disk
// pauses writing (said once), and writing resumes when the disk takes data
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_engine.h"
#include "core/frame_hub.h"
#include "core/metrics.h"
#include "recorder/recorder_settings.h"
#include "recording/recording_writer.h"

namespace calvendra::service::recorder {

struct RecorderStatus {
    bool enabled = false;          // continuous recording asked for
    bool writing = false;          // a continuous file is open
    bool held = false;             // paused by the user (runtime control)
    std::string file;              // its name in the directory
    std::uint64_t file_bytes = 0;  // its size
    std::uint64_t bytes_written = 0;
    std::uint64_t records_written = 0;  // in every file, clips too
    std::uint64_t records_dropped = 0;  // the queue was full: the disk was too slow
    std::uint64_t records_lost = 0;     // not written: the disk refused them
    std::uint64_t files_removed = 0;    // by retention
    std::uint64_t clips = 0;            // clip files started
    std::uint64_t snapshots = 0;        // snapshot files started
    std::uint64_t write_errors = 0;
    std::string last_error;  // empty: none
};

// {"enabled":..,"writing":..,"file":..|null,"fileBytes":..,"bytesWritten":..,
//  "records":..,"dropped":..,"lost":..,"filesRemoved":..,"clips":..,"lastError":..|null}
std::string to_json(const RecorderStatus &status);
// calvendra_recording_* families.
void add_metric_families(const RecorderStatus &status, std::vector<core::MetricFamily> &out);

// The name of a file started at `unix_ns`, e.g. "20261221T020400.123Z.cvrec",
// or with the alarm's name "20261221T020400.123Z-boiler_hot.cvrec" (only
// letters, digits, '-' and '_' of it, at most 48).
std::string recording_file_name(std::int64_t unix_ns, const std::string &alarm = "");
// Whether `name` is one of the recorder's files (retention touches no other).
bool is_recording_file_name(const std::string &name);

class Recorder {
  public:
    using Log = std::function<void(const std::string &)>;

    Recorder(const core::FrameHub &hub, RecordingSettings settings, Log log);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // An alarm changed state (an AlarmEngine listener): a raise starts a
    // clip. Never blocks.
    void alarm_changed(const alarms::AlarmState &state);

    void start();
    // Writes what is queued, syncs and closes the files.
    void stop();

    RecorderStatus status() const;

    // Continuous recording held (true; the open file is closed) or going on
    // again (a new file); alarm clips go on either way. Any thread, never blocks.
    void hold(bool held) { held_ = held; }

    // Writes the next full frame (two sub-pages) into a file of its own,
    // "<time>-snapshot.cvrec", whether or not recording runs. Never blocks.
    void snapshot();

  private:
    struct Item {
        std::shared_ptr<const recording::Header> header;
        recording::SubPageRecord record;
        std::int64_t unix_ns = 0;
        int subpage = 0;
    };
    struct Clip {
        std::string alarm;
        std::int64_t end_unix_ns = 0;
        std::unique_ptr<recording::RecordingWriter> writer;
    };
    struct Raise {
        std::string alarm;
        std::int64_t unix_ns = 0;
    };

    void feed(std::uint64_t after);
    void write_loop();
    void take(const Item &item);
    bool keep_continuous(const Item &item);
    void write_continuous(const Item &item);
    void start_clip(const Raise &raise, const Item &item);
    void write_clips(const Item &item);
    void write_snapshot(const Item &item, bool start);
    std::unique_ptr<recording::RecordingWriter> open_file(const std::string &alarm,
                                                          std::int64_t unix_ns,
                                                          const recording::Header &header);
    bool append(recording::RecordingWriter &writer, const recording::SubPageRecord &record);
    void close(std::unique_ptr<recording::RecordingWriter> &writer);
    void sync_all();
    bool make_room(std::uint64_t bytes, std::int64_t now_unix_ns);
    void scan_directory();
    bool is_open(const std::string &name) const;
    void failed(const std::string &error);
    void recovered(const std::string &file);
    void publish_status();

    const core::FrameHub &hub_;
    const RecordingSettings settings_;
    Log log_;

    // Feeder to writer.
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::deque<Item> queue_;
    std::vector<Raise> raises_;
    bool snapshot_asked_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};

    // The writer thread's own.
    std::unique_ptr<recording::RecordingWriter> continuous_;
    std::int64_t continuous_start_ns_ = 0;
    std::shared_ptr<const recording::Header> header_;
    std::int64_t next_pair_ns_ = 0;  // frames_per_s: when the next whole frame is due
    bool keep_next_ = false;         // frames_per_s: the second half of a kept frame
    std::vector<Clip> clips_;
    std::unique_ptr<recording::RecordingWriter> snapshot_;  // the one being written
    int snapshot_left_ = 0;                                 // its sub-pages still to come
    std::deque<Item> ring_;                          // the last clip_before of sub-pages, for clips
    std::map<std::string, std::uint64_t> finished_;  // the directory's closed files: sizes
    bool paused_ = false;                            // the disk refused data
    std::chrono::steady_clock::time_point retry_at_;
    std::chrono::steady_clock::time_point sync_at_;
    bool unsynced_ = false;

    mutable std::mutex status_mutex_;
    RecorderStatus status_;
    RecorderStatus progress_;  // the writer's working copy, published under status_mutex_

    std::thread feeder_;
    std::thread writer_;
    std::atomic<bool> feeder_stop_{false};
    std::atomic<bool> held_{false};  // paused by the user
};

}  // namespace calvendra::service::recorder
