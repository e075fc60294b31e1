/*
 * Sensor frames travel from the hub through feed() into queue_, and write_loop() takes them out in
 * batches and hands each sub-page to take(), which serves the ring, the running clips and the
 * continuous file. Alarm raises and snapshot requests cross to the writer thread under the same
 * queue_mutex_. Files come from open_file(), are filled by append() and end in close(), while
 * make_room() deletes old ones before more is written. The writers, the ring and finished_ need no
 * lock because they belong to the writer thread; other threads see its progress only through the
 * copy publish_status() makes. stop() must end the feeder before the writer, so that nothing
 * queued is left behind.
 */
#include "recorder/recorder.h"

#include "core/json_string.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace calvendra::service::recorder {
namespace {

using Clock = std::chrono::steady_clock;
namespace rec = recording;

constexpr char kSuffix[] = ".cvrec";
constexpr std::size_t kTimeChars = 20;  // 20261221T020400.123Z
constexpr std::size_t kMaxAlarmChars = 48;
// After the disk refused data: how often to try again.
constexpr std::chrono::seconds kRetryInterval{2};
// Waiting raises beyond this are dropped (a flapping alarm extends its clip anyway).
constexpr std::size_t kMaxRaises = 32;
// How late a raise may reach the recorder after its sub-page.
constexpr std::chrono::milliseconds kAlarmLatency{1000};
// The sensor's fastest: 64 sub-pages a second.
constexpr double kMaxSubpagesPerSecond = 64;

// Makes an alarm name fit for a file name, byte by byte: "boiler hot!" becomes "boiler_hot_", and
// a two-byte UTF-8 character becomes two underscores. Running it on its own result changes
// nothing, which is_recording_file_name() relies on to recognise such names.
std::string sanitised(const std::string &alarm) {
    std::string out;
    for (const char c : alarm) {
        if (out.size() == kMaxAlarmChars) {
            break;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    // An empty name still has to give some text, or the file name would end in a bare '-', which
    // is_recording_file_name() rejects.
    return out.empty() ? "alarm" : out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Nanoseconds since 1970 of a recording file's name; nothing for other names.
std::optional<std::int64_t> file_time_ns(const std::string &name) {
    if (!is_recording_file_name(name)) {
        return std::nullopt;
    }
    std::tm tm{};
    int ms = 0;
    // The widths are needed because the digits run together: without them the first %d would
    // swallow the whole date. "20261221T020400.123Z" gives 2026, 12, 21, 2, 4, 0 and 123.
    if (std::sscanf(name.c_str(), "%4d%2d%2dT%2d%2d%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    // timegm() then reads the fields as UTC, matching the gmtime_r() that made the name.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000000000 + std::int64_t{ms} * 1000000;
}

// Makes a new directory entry survive a power cut.
void sync_directory(const std::string &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A metric sample without labels.
core::MetricSample sample(double value) {
    return core::MetricSample{{}, value};
}

}  // namespace

// The time part has a fixed width and runs from year to millisecond, so that sorting names as text
// sorts them by time; make_room() finds the oldest file that way.
std::string recording_file_name(std::int64_t unix_ns, const std::string &alarm) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1000000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    // For 1700000000123456789 ns the seconds are 1700000000 and the milliseconds 1700000000123 %
    // 1000 = 123, which gives "20231114T221320.123Z". Anything finer than a millisecond is cut
    // off, so two files can ask for the same name; open_file() deals with that.
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(unix_ns / 1000000 % 1000));
    return text + (alarm.empty() ? std::string() : "-" + sanitised(alarm)) + kSuffix;
}

bool is_recording_file_name(const std::string &name) {
    // sizeof counts the terminating zero, hence the minus one: 6 characters, so the shortest
    // accepted name has 26. The length test must come first, since the comparisons below index
    // into the name.
    constexpr std::size_t suffix = sizeof kSuffix - 1;
    if (name.size() < kTimeChars + suffix ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return false;
    }
    // Each 'd' stands for a digit and every other character for itself. Only the shape is checked,
    // not whether the month or hour is in range.
    static const char kShape[] = "ddddddddTdddddd.dddZ";
    for (std::size_t i = 0; i < kTimeChars; ++i) {
        if (kShape[i] == 'd' ? !is_digit(name[i]) : name[i] != kShape[i]) {
            return false;
        }
    }
    const std::string rest = name.substr(kTimeChars, name.size() - kTimeChars - suffix);
    if (rest.empty()) {
        return true;
    }
    // What follows the time must be '-' and at least one character that sanitised() would leave as
    // it is. This also rejects parts longer than kMaxAlarmChars.
    return rest.size() > 1 && rest[0] == '-' && sanitised(rest.substr(1)) == rest.substr(1);
}

// Empty strings turn into JSON null, so a reader can tell "no open file" and "no error yet" from
// text. The counters are printed as whole numbers, without a detour through double.
std::string to_json(const RecorderStatus &s) {
    const auto text_or_null = [](const std::string &t) {
        return t.empty() ? std::string("null") : core::json_quoted(t);
    };
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    return std::string("{\"enabled\":") + (s.enabled ? "true" : "false") +
           ",\"writing\":" + (s.writing ? "true" : "false") + ",\"file\":" + text_or_null(s.file) +
           ",\"fileBytes\":" + n(s.file_bytes) + ",\"bytesWritten\":" + n(s.bytes_written) +
           ",\"records\":" + n(s.records_written) + ",\"dropped\":" + n(s.records_dropped) +
           ",\"lost\":" + n(s.records_lost) + ",\"filesRemoved\":" + n(s.files_removed) +
           ",\"clips\":" + n(s.clips) + ",\"lastError\":" + text_or_null(s.last_error) +
           ",\"held\":" + (s.held ? "true" : "false") + "}";
}

// Appends to `out` and leaves what is already there. The counters are the recorder's running
// totals, so they begin at zero again with a new Recorder.
void add_metric_families(const RecorderStatus &s, std::vector<core::MetricFamily> &out) {
    const auto d = [](std::uint64_t v) { return static_cast<double>(v); };
    out.push_back({"calvendra_recording_active",
                   "1 while continuous recording writes a file, 0 otherwise.",
                   core::MetricType::gauge,
                   {sample(s.writing ? 1 : 0)}});
    out.push_back({"calvendra_recording_file_bytes",
                   "Size of the file being recorded.",
                   core::MetricType::gauge,
                   {sample(d(s.file_bytes))}});
    out.push_back({"calvendra_recording_written_bytes_total",
                   "Bytes the recorder wrote.",
                   core::MetricType::counter,
                   {sample(d(s.bytes_written))}});
    out.push_back({"calvendra_recording_records_total",
                   "Sub-pages the recorder wrote.",
                   core::MetricType::counter,
                   {sample(d(s.records_written))}});
    // One family with two samples told apart by the "reason" label: drops counted by the feeder,
    // and losses counted by the writer.
    out.push_back({"calvendra_recording_skipped_records_total",
                   "Sub-pages not recorded: the queue was full (disk too slow) or the disk "
                   "refused them.",
                   core::MetricType::counter,
                   {{{{"reason", "queue_full"}}, d(s.records_dropped)},
                    {{{"reason", "disk"}}, d(s.records_lost)}}});
    out.push_back({"calvendra_recording_removed_files_total",
                   "Recordings removed to stay within the retention limits.",
                   core::MetricType::counter,
                   {sample(d(s.files_removed))}});
    out.push_back({"calvendra_recording_clips_total",
                   "Alarm clips started.",
                   core::MetricType::counter,
                   {sample(d(s.clips))}});
    out.push_back({"calvendra_recording_write_errors_total",
                   "Failed writes, syncs or file creations.",
                   core::MetricType::counter,
                   {sample(d(s.write_errors))}});
}

Recorder::Recorder(const core::FrameHub &hub, RecordingSettings settings, Log log)
    : hub_(hub), settings_(std::move(settings)), log_(std::move(log)) {
    // Both copies need the flag: status_ answers status() before the writer has published
    // anything, and progress_ later replaces status_ as a whole.
    status_.enabled = progress_.enabled = settings_.enabled;
}

Recorder::~Recorder() {
    // The threads use this object's members, and destroying a std::thread that is still joinable
    // ends the process, so both must be joined first.
    stop();
}

void Recorder::alarm_changed(const alarms::AlarmState &state) {
    // Only raises matter. A clip ends by its own end time, not when the alarm clears.
    if (!settings_.clips || !state.active || !state.since_unix_ms) {
        return;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (raises_.size() < kMaxRaises) {
        // Milliseconds become nanoseconds here, the unit of the sub-page times the raise is later
        // compared with.
        raises_.push_back({state.name, *state.since_unix_ms * 1000000});
    }
    queue_ready_.notify_one();
}

// The request is a flag, not a count: several calls before the writer looks are answered by one
// snapshot. The writer acts on it when sub-pages arrive, since it needs them for the file anyway.
void Recorder::snapshot() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    snapshot_asked_ = true;
    queue_ready_.notify_one();
}

// Called for every sub-page; `start` marks the one that opens the file. That sub-page is written
// in the same call, so snapshot_left_ goes from 2 to 1 here and reaches 0 with the next one, which
// closes the file.
void Recorder::write_snapshot(const Item &item, bool start) {
    if (start && !snapshot_) {
        snapshot_ = open_file("snapshot", item.unix_ns, *item.header);
        if (snapshot_) {
            progress_.snapshots++;
        }
        snapshot_left_ = 2;
    }
    if (!snapshot_) {
        return;
    }
    if (!make_room(rec::kRecordBytes, item.unix_ns) || !append(*snapshot_, item.record)) {
        // A snapshot that lacks one of its sub-pages is given up rather than continued with a
        // later one.
        snapshot_.reset();
        return;
    }
    if (--snapshot_left_ == 0) {
        close(snapshot_);
    }
}

void Recorder::start() {
    // A second call while running does nothing; assigning to a joinable std::thread would end the
    // process.
    if (feeder_.joinable()) {
        return;
    }
    writer_ = std::thread([this] { write_loop(); });
    // Every frame from now on, whenever the thread gets going.
    const std::uint64_t after = hub_.latest_seq();
    feeder_ = std::thread([this, after] { feed(after); });
}

void Recorder::stop() {
    if (!feeder_.joinable()) {
        return;
    }
    // The order matters. Once the feeder is joined nothing more enters queue_, so the batch the
    // writer takes when it sees stopping_ is the final one. The feeder notices its flag after at
    // most one 100 ms wait for a frame.
    feeder_stop_ = true;
    feeder_.join();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stopping_ = true;
    }
    queue_ready_.notify_one();
    writer_.join();
}

RecorderStatus Recorder::status() const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    RecorderStatus s = status_;
    // The feeder counts drops in its own atomic, which the writer's published copy does not
    // contain, so it is filled in here.
    s.records_dropped = dropped_;
    return s;
}

// `last` is the sequence number of the newest frame seen; wait_next() is asked for what follows
// it. The timeout lets the loop look at feeder_stop_ even when no frames come.
void Recorder::feed(std::uint64_t last) {
    while (!feeder_stop_) {
        const auto frame = hub_.wait_next(last, std::chrono::milliseconds(100));
        if (!frame) {
            if (hub_.closed()) {
                break;
            }
            continue;
        }
        // With last = 10 and a frame numbered 13, frames 11 and 12 were missed and count as 2
        // drops. A `last` of 0 means no frame was seen before, so there is no gap to measure.
        if (last != 0 && frame->seq > last + 1) {
            dropped_ += frame->seq - last - 1;  // the hub moved on without us
        }
        last = frame->seq;
        // Each item carries the header that was current when it was queued, which is how take()
        // notices a restarted sensor even after items have waited.
        Item item{hub_.header(), frame->record, frame->unix_ns, frame->subpage};
        if (!item.header) {
            continue;
        }
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // When the queue is full the new sub-page is dropped instead of waiting, so a slow disk
        // never holds up this thread.
        if (queue_.size() >= static_cast<std::size_t>(settings_.queued_records)) {
            dropped_++;
            continue;
        }
        queue_.push_back(std::move(item));
        queue_ready_.notify_one();
    }
}

void Recorder::write_loop() {
    // sync_at_ is also the deadline of the wait below, so data already written gets synced on time
    // even if the sensor falls silent.
    sync_at_ = Clock::now() + settings_.sync_interval;
    std::deque<Item> items;
    std::vector<Raise> raises;
    bool snapshot_wanted = false;
    for (bool last = false; !last;) {
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_ready_.wait_until(lock, sync_at_, [this] {
                return !queue_.empty() || !raises_.empty() || stopping_;
            });
            // The swap keeps the lock short: the feeder gets an empty queue at once and can fill
            // it while this batch goes to the disk.
            items.swap(queue_);
            raises.insert(raises.end(), raises_.begin(), raises_.end());
            raises_.clear();
            snapshot_wanted = snapshot_wanted || snapshot_asked_;
            snapshot_asked_ = false;
            // Read under the same lock as the swap, so a true value means that `items` holds
            // everything that was still queued.
            last = stopping_;
        }
        for (const Item &item : items) {
            // Raises wait for a sub-page: a clip needs its header and ring.
            for (const Raise &raise : raises) {
                // Running clips are extended before take(), because take() closes clips whose end
                // has passed. With clip_after at 20 s, a raise at 0 s ends the clip at 20 s and
                // another at 15 s moves the end to 35 s; std::max keeps an older raise from
                // shortening it.
                for (Clip &clip : clips_) {
                    if (clip.alarm == raise.alarm) {
                        clip.end_unix_ns =
                            std::max(clip.end_unix_ns,
                                     raise.unix_ns + settings_.clip_after.count() * 1000000);
                    }
                }
            }
            take(item);
            // A snapshot starts with sub-page 0, so its two make one frame.
            const bool start_snapshot = snapshot_wanted && item.subpage == 0;
            write_snapshot(item, start_snapshot);
            snapshot_wanted = snapshot_wanted && !start_snapshot;
            // Clips start after take(), when the current sub-page is already in the ring. The new
            // clip gets it from there once, and through write_clips() only from the next sub-page
            // on. An alarm whose clip is still running gets no second file.
            for (const Raise &raise : raises) {
                bool open = false;
                for (const Clip &clip : clips_) {
                    open = open || clip.alarm == raise.alarm;
                }
                if (!open) {
                    start_clip(raise, item);
                }
            }
            raises.clear();
        }
        items.clear();
        if (Clock::now() >= sync_at_ || last) {
            sync_all();
            sync_at_ = Clock::now() + settings_.sync_interval;
        }
        publish_status();
    }
    // close() ignores an empty pointer, so it does not matter which files happen to be open.
    close(continuous_);
    close(snapshot_);
    for (Clip &clip : clips_) {
        close(clip.writer);
    }
    clips_.clear();
    publish_status();
}

void Recorder::take(const Item &item) {
    // The pointers are compared, not the contents: a new header object means a new start. The
    // first sub-page also comes through here, with nothing yet to close. The ring is emptied
    // because its sub-pages belong to the old header and must not enter a clip written with the
    // new one.
    if (item.header != header_) {
        // The sensor started anew: its records belong in new files.
        close(continuous_);
        close(snapshot_);
        for (Clip &clip : clips_) {
            close(clip.writer);
        }
        clips_.clear();
        ring_.clear();
        header_ = item.header;
    }
    if (settings_.clips) {
        ring_.push_back(item);
        // Beyond clip_before, what may come in while the alarm decides.
        const std::int64_t kept_ms = settings_.clip_before.count() + kAlarmLatency.count();
        const std::int64_t oldest = item.unix_ns - kept_ms * 1000000;
        // With clip_before at 10 s, kept_ms is 11000 and `most` is 11 * 64 + 4 = 708. The count
        // limits memory even when the clock is set back and the age test stops removing anything.
        const auto most = static_cast<std::size_t>(
            static_cast<double>(kept_ms) / 1000.0 * kMaxSubpagesPerSecond + 4);
        while (ring_.size() > most || (!ring_.empty() && ring_.front().unix_ns < oldest)) {
            ring_.pop_front();
        }
        write_clips(item);
    }
    // Read once, so that closing the file and skipping the sub-page follow the same answer even if
    // hold() is called in between.
    const bool held = held_.load();
    progress_.held = held;
    if (held && continuous_) {
        close(continuous_);
    }
    // keep_continuous() must come last in this condition, because it changes its pairing state and
    // may only be asked about sub-pages that would really be written.
    if (settings_.enabled && !held && keep_continuous(item)) {
        write_continuous(item);
    }
}

// Thins the stream to whole frames: a sub-page 0 that is due is kept together with the sub-page 1
// right after it. If something else follows, the flag is dropped and that sub-page is judged as a
// possible new start.
bool Recorder::keep_continuous(const Item &item) {
    if (settings_.frames_per_second <= 0) {
        return true;
    }
    if (keep_next_) {
        keep_next_ = false;
        if (item.subpage == 1) {
            return true;
        }
    }
    if (item.subpage != 0 || item.unix_ns < next_pair_ns_) {
        return false;
    }
    const auto period = static_cast<std::int64_t>(1e9 / settings_.frames_per_second);
    // At 4 frames per second the period is 250 ms. A frame due at 1000 ms that comes at 1030 ms
    // sets the next to 1250 ms, not 1280, so small delays do not lower the rate. One that comes at
    // 1400 ms is more than a period late and sets 1650 ms, so no burst follows to catch up.
    next_pair_ns_ =
        item.unix_ns - next_pair_ns_ > period ? item.unix_ns + period : next_pair_ns_ + period;
    keep_next_ = true;
    return true;
}

void Recorder::write_continuous(const Item &item) {
    if (continuous_) {
        // Asks whether this record would push the file past the limit, so the file is closed
        // before it grows too large. A limit of 0 switches off either test.
        const bool too_big =
            settings_.rotate_bytes > 0 &&
            continuous_->bytes_written() + rec::kRecordBytes > settings_.rotate_bytes;
        const bool too_old =
            settings_.rotate_after.count() > 0 &&
            item.unix_ns - continuous_start_ns_ >= settings_.rotate_after.count() * 1000000;
        if (too_big || too_old) {
            close(continuous_);
        }
    }
    if (!continuous_) {
        continuous_ = open_file("", item.unix_ns, *item.header);
        continuous_start_ns_ = item.unix_ns;
    }
    // While no file can be opened, each sub-page that arrives counts as lost. Without room the
    // open file stays open and only this sub-page is skipped.
    if (!continuous_ || !make_room(rec::kRecordBytes, item.unix_ns)) {
        progress_.records_lost++;
        return;
    }
    if (!append(*continuous_, item.record)) {
        // The file is dropped without another sync. The next sub-page asks open_file() for a new
        // one, which refuses until the retry time has come.
        continuous_.reset();
        progress_.records_lost++;
    }
}

// The file is named after the moment of the raise, though its first sub-pages are older. The clip
// joins clips_ only once the ring has been copied; if a write fails before that, the clip is
// abandoned.
void Recorder::start_clip(const Raise &raise, const Item &item) {
    auto writer = open_file(raise.alarm, raise.unix_ns, *item.header);
    if (!writer) {
        return;
    }
    progress_.clips++;
    // The ring reaches kAlarmLatency further back than this. A raise at 100 s handled at 100.8 s
    // finds sub-pages from 89.8 s on, so the wanted start at 90 s is still there.
    const std::int64_t from = raise.unix_ns - settings_.clip_before.count() * 1000000;
    for (const Item &kept : ring_) {
        if (kept.unix_ns >= from && make_room(rec::kRecordBytes, item.unix_ns) &&
            !append(*writer, kept.record)) {
            return;
        }
    }
    clips_.push_back(
        {raise.alarm, raise.unix_ns + settings_.clip_after.count() * 1000000, std::move(writer)});
}

void Recorder::write_clips(const Item &item) {
    for (auto clip = clips_.begin(); clip != clips_.end();) {
        // A sub-page exactly at the end time still belongs to the clip; the first later one closes
        // it.
        if (item.unix_ns > clip->end_unix_ns) {
            close(clip->writer);
            clip = clips_.erase(clip);
            continue;
        }
        // Lack of room skips the sub-page but keeps the clip, while a failed write ends it.
        if (make_room(rec::kRecordBytes, item.unix_ns) && !append(*clip->writer, item.record)) {
            clip = clips_.erase(clip);
            continue;
        }
        ++clip;
    }
}

// Returns null when writing is paused, when retention leaves no room or when creation fails;
// callers must expect that.
std::unique_ptr<rec::RecordingWriter> Recorder::open_file(const std::string &alarm,
                                                          std::int64_t unix_ns,
                                                          const rec::Header &header) {
    if (paused_ && Clock::now() < retry_at_) {
        return nullptr;
    }
    // Reading the directory anew brings in recordings from earlier runs and forgets files deleted
    // by others, so make_room() below works with current sizes. Room is asked for the header and
    // one record together, as a header alone would be a useless file.
    scan_directory();
    if (!make_room(rec::kHeaderBytes + rec::kRecordBytes, unix_ns)) {
        return nullptr;
    }
    std::string error;
    // An existing directory is fine. mkdir() creates only the last part of the path, so its parent
    // must exist.
    if (::mkdir(settings_.directory.c_str(), 0750) != 0 && errno != EEXIST) {
        failed("cannot create " + settings_.directory + ": " + std::strerror(errno));
        return nullptr;
    }
    const std::string name = recording_file_name(unix_ns, alarm);
    std::unique_ptr<rec::RecordingWriter> writer;
    // Only EEXIST leads to another attempt. The names tried are "...123Z.cvrec", then
    // "...123Z-1.cvrec", or "...-boiler_hot_1.cvrec" for an alarm. Without an alarm the separator
    // must be '-', since is_recording_file_name() expects one right after the time.
    for (int attempt = 0; !writer && attempt < 10; ++attempt) {
        // Two files in the same millisecond: the later one gets a number.
        const std::string numbered =
            attempt == 0 ? name
                         : name.substr(0, name.size() - (sizeof kSuffix - 1)) +
                               (alarm.empty() ? "-" : "_") + std::to_string(attempt) + kSuffix;
        writer = rec::RecordingWriter::create(settings_.directory + "/" + numbered, header, false,
                                              error);
        // The EEXIST test also protects the unlink below: with that error the name belongs to an
        // existing recording, which must not be deleted.
        if (!writer && errno != EEXIST) {
            // A file cut short in its header is of no use to anyone.
            ::unlink((settings_.directory + "/" + numbered).c_str());
            break;
        }
    }
    if (!writer) {
        failed(error);
        return nullptr;
    }
    sync_directory(settings_.directory);
    progress_.bytes_written += rec::kHeaderBytes;
    unsynced_ = true;
    // A new file whose header was written is the sign that the disk takes data again; nothing else
    // ends the pause.
    if (paused_) {
        recovered(writer->path());
    }
    return writer;
}

// On false the caller must let go of the writer, as its callers do; failed() has then already
// noted the error and started the pause.
bool Recorder::append(rec::RecordingWriter &writer, const rec::SubPageRecord &record) {
    std::string error;
    if (!writer.append(record, error)) {
        failed(error);
        return false;
    }
    progress_.bytes_written += rec::kRecordBytes;
    progress_.records_written++;
    unsynced_ = true;
    return true;
}

void Recorder::close(std::unique_ptr<rec::RecordingWriter> &writer) {
    if (!writer) {
        return;
    }
    std::string error;
    if (!writer->sync(error) || !writer->close(error)) {
        failed(error);
    }
    const std::string name = std::filesystem::path(writer->path()).filename().string();
    // From here on the file counts as finished, so make_room() includes its size and may delete
    // it. The name must be taken before the writer is reset.
    finished_[name] = writer->bytes_written();
    writer.reset();
}

void Recorder::sync_all() {
    // Nothing was written since the last round, so the disk is left alone.
    if (!unsynced_) {
        return;
    }
    unsynced_ = false;
    std::string error;
    if (continuous_) {
        if (continuous_->sync(error)) {
            progress_.syncs++;
        } else {
            failed(error);
            // After a failed sync it is unknown what reached the disk, so the file is given up and
            // recording continues in a new one.
            continuous_.reset();
        }
    }
    for (auto clip = clips_.begin(); clip != clips_.end();) {
        if (!clip->writer->sync(error)) {
            failed(error);
            clip = clips_.erase(clip);
        } else {
            progress_.syncs++;
            ++clip;
        }
    }
}

// Lets scan_directory() leave out continuous and clip files still being written. make_room()
// counts those from their writers; listed in finished_ too, they would count twice and could be
// deleted while open.
bool Recorder::is_open(const std::string &name) const {
    const auto named = [&](const std::unique_ptr<rec::RecordingWriter> &w) {
        return w && std::filesystem::path(w->path()).filename().string() == name;
    };
    if (named(continuous_)) {
        return true;
    }
    for (const Clip &clip : clips_) {
        if (named(clip.writer)) {
            return true;
        }
    }
    return false;
}

void Recorder::scan_directory() {
    finished_.clear();
    std::error_code error;
    // With the error code a missing directory gives an empty loop instead of an exception. Files
    // with other names never enter finished_, and so are never removed.
    for (const auto &entry : std::filesystem::directory_iterator(settings_.directory, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code size_error;
        const auto size = entry.file_size(size_error);
        if (is_recording_file_name(name) && !size_error && !is_open(name)) {
            finished_[name] = size;
        }
    }
}

// Removes the oldest finished files until `bytes` more fit within keep_mb,
// and those older than keep_h. False when even that leaves no room.
bool Recorder::make_room(std::uint64_t bytes, std::int64_t now_unix_ns) {
    if (settings_.keep_bytes == 0 && settings_.keep_for.count() == 0) {
        return true;
    }
    std::uint64_t total = continuous_ ? continuous_->bytes_written() : 0;
    for (const Clip &clip : clips_) {
        total += clip.writer->bytes_written();
    }
    for (const auto &file : finished_) {
        total += file.second;
    }
    // Age is measured from the start time in the file's name, against the time passed in, not from
    // the file system's dates.
    const std::int64_t too_old = now_unix_ns - settings_.keep_for.count() * 1000000;
    while (!finished_.empty()) {
        const auto oldest = finished_.begin();  // names sort by time
        // With a limit of 1000, a total of 990 and 20 more bytes wanted, the oldest file goes; if
        // it held 300, the total falls to 690 and the loop stops. Every round takes one entry out
        // of finished_, so the loop always ends.
        const bool over = settings_.keep_bytes > 0 && total + bytes > settings_.keep_bytes;
        const auto born = file_time_ns(oldest->first);
        const bool old = settings_.keep_for.count() > 0 && born && *born < too_old;
        if (!over && !old) {
            break;
        }
        const std::string path = settings_.directory + "/" + oldest->first;
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            progress_.files_removed++;
        } else {
            failed("cannot remove " + path + ": " + std::strerror(errno));
        }
        total -= oldest->second;
        finished_.erase(oldest);
    }
    // False means that the files still open leave too little room, with no finished file left to
    // remove.
    return settings_.keep_bytes == 0 || total + bytes <= settings_.keep_bytes;
}

// Only the first failure of a pause is logged, but each one is counted and moves the retry time.
// paused_ holds back open_file() alone; files still open go on taking records.
void Recorder::failed(const std::string &error) {
    progress_.write_errors++;
    progress_.last_error = error;
    if (!paused_ && log_) {
        log_("recording paused: " + error + "; trying again every few seconds");
    }
    paused_ = true;
    retry_at_ = Clock::now() + kRetryInterval;
}

void Recorder::recovered(const std::string &file) {
    paused_ = false;
    if (log_) {
        log_("recording resumed in " + file);
    }
}

void Recorder::publish_status() {
    // progress_ can be changed without the lock because only the writer thread touches it once
    // started. The lock covers just the copy, so status() gets values that belong together.
    progress_.writing = continuous_ != nullptr;
    progress_.file =
        continuous_ ? std::filesystem::path(continuous_->path()).filename().string() : "";
    progress_.file_bytes = continuous_ ? continuous_->bytes_written() : 0;
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_ = progress_;
}

}  // namespace calvendra::service::recorder
