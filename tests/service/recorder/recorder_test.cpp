// The recorder against a real hub and real files: rotation and retention
// with small limits, a lower rate, clips, files cut short at every byte, and
// a disk that fills up (a small tmpfs) and then has room again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/recorder.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"
#include "service_config.h"

namespace fs = std::filesystem;
namespace rec = calvendra::recording;
using calvendra::service::core::FrameHub;
using calvendra::service::core::ThermalFrame;
using calvendra::service::recorder::Recorder;
using calvendra::service::recorder::RecordingSettings;

namespace {

// A whole number of nanoseconds, so sums stay exact: 32 periods are 1000000000 ns and 16 are half
// a second.
constexpr std::int64_t kPeriodNs = 31250000;  // 32 sub-pages a second
constexpr std::int64_t kStartNs = 1797800000000000000;

// An empty directory for one test. The process id keeps runs at the same time apart, and anything
// left under the same name is removed first.
std::string fresh_dir(const std::string &name) {
    const std::string dir = fs::temp_directory_path().string() + "/recorder-test-" + name + "-" +
                            std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Publishes sub-pages 0..count-1 of a session, each stamped with its number
// (in timestamp_ns), a few at a time so the recorder takes every one.
class Session {
  public:
    Session() { hub.set_header(std::make_shared<rec::Header>()); }

    void publish(int count) {
        // next_ carries on from one call to the next, so a second publish() continues the session
        // without a gap in numbers or times.
        for (int i = 0; i < count; ++i, ++next_) {
            ThermalFrame frame;
            frame.subpage = static_cast<int>(next_ % 2);
            frame.record.timestamp_ns = static_cast<std::uint64_t>(next_ * kPeriodNs);
            frame.record.frame[rec::kFrameWords - 1] = static_cast<std::uint16_t>(frame.subpage);
            // Two clocks run side by side: the record's stamp counts from 0, while unix_ns adds
            // kStartNs. Taking kStartNs from a wall-clock time gives the stamp to compare it with.
            frame.unix_ns = kStartNs + next_ * kPeriodNs;
            hub.publish(std::move(frame));
            // A consumer that starts on an empty hub takes its newest frame
            // first: let it take the first before the next arrives.
            if (next_ % 4 == 3 || next_ == 0) {
                // The pauses come after sub-page 0 and then after 3, 7, 11 and so on, so at most
                // four sub-pages arrive in a burst.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Lets the recorder take the last sub-pages before the caller stops it, raises an alarm or
        // reads the status.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::int64_t published() const { return next_; }

    FrameHub hub;

  private:
    std::int64_t next_ = 0;
};

// Starts the recorder and lets its thread reach the hub.
void start(Recorder &recorder) {
    recorder.start();
    // The tests count records exactly, so no sub-page may be published before the thread is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

struct FileContents {
    std::vector<std::uint64_t> stamps;  // timestamp_ns of each whole record
    std::vector<rec::Damage> damage;
};

// EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one. After a failed header the test goes on with whatever was read.
FileContents read_back(rec::ByteInput &input) {
    rec::RecordingReader reader(input);
    rec::Header header;
    FileContents out;
    EXPECT_TRUE(reader.read_header(header)) << reader.error();
    reader.read_to_end(
        [&](const rec::SubPageRecord &record) { out.stamps.push_back(record.timestamp_ns); },
        [&](const rec::Damage &damage) { out.damage.push_back(damage); });
    return out;
}

FileContents read_back(const std::string &path) {
    std::string error;
    auto input = rec::FileInput::open(path, error);
    EXPECT_TRUE(input) << error;
    return input ? read_back(*input) : FileContents();
}

// The recorder's files in time order, with what each holds.
std::map<std::string, FileContents> files_in(const std::string &dir) {
    std::map<std::string, FileContents> files;
    // directory_iterator has no fixed order; the map sorts by name, and names begin with the time,
    // which gives time order. Everything in the directory is read as a recording, so a test must
    // remove other files first.
    for (const auto &entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] = read_back(entry.path().string());
    }
    return files;
}

std::uint64_t bytes_in(const std::string &dir) {
    std::uint64_t total = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        total += entry.file_size();
    }
    return total;
}

RecordingSettings continuous_in(const std::string &dir) {
    RecordingSettings s;
    s.enabled = true;
    s.directory = dir;
    // 0 in both limits; a test then sets the one it is about. The exact file counts below rely on
    // a limit of 0 not causing a rotation.
    s.rotate_bytes = 0;
    s.rotate_after = std::chrono::milliseconds(0);
    return s;
}

// Joins the stamps of all files in name order, so a gap between two files shows just as one inside
// a file does. Damage in any file fails the test here.
std::vector<std::uint64_t> stamps_of(const std::map<std::string, FileContents> &files) {
    std::vector<std::uint64_t> all;
    for (const auto &[name, contents] : files) {
        EXPECT_TRUE(contents.damage.empty()) << name;
        all.insert(all.end(), contents.stamps.begin(), contents.stamps.end());
    }
    return all;
}

}  // namespace

TEST(RecorderFiles, NamesSortByTimeAndCarryACleanAlarmName) {
    const std::string plain = calvendra::service::recorder::recording_file_name(kStartNs);
    // 1000000 ns is one millisecond, hence .001. Each character of the alarm name that is not fit
    // for a file name becomes an underscore, so the colon, the space, two dots and the slash give
    // five, and no path gets in.
    const std::string clip =
        calvendra::service::recorder::recording_file_name(kStartNs + 1000000, "boiler: ../hot");
    EXPECT_EQ(plain, "20261220T205320.000Z.cvrec") << "the wall clock of kStartNs in UTC";
    EXPECT_EQ(clip, "20261220T205320.001Z-boiler_____hot.cvrec");
    EXPECT_LT(plain, clip);
    for (const std::string &name : {plain, clip}) {
        EXPECT_TRUE(calvendra::service::recorder::is_recording_file_name(name)) << name;
    }
    // In turn: another extension, something after the extension, something before the time, a dash
    // with no name after it, and a space in the name.
    for (const char *other :
         {"notes.txt", "20261217T000000.000Z.cvrec.part", "x20261217T000000.000Z.cvrec",
          "20261217T000000.000Z-.cvrec", "20261217T000000.000Z-a b.cvrec"}) {
        EXPECT_FALSE(calvendra::service::recorder::is_recording_file_name(other)) << other;
    }
}

TEST(Recorder, RotatesBySizeAndKeepsTheNewestWithinTheLimit) {
    const std::string dir = fresh_dir("size");
    std::ofstream(dir + "/keep-me.txt") << "not a recording";  // retention leaves it alone
    RecordingSettings s = continuous_in(dir);
    // Five records fill a file, so 40 sub-pages make eight files, of which three full ones fit
    // into keep_bytes.
    s.rotate_bytes = rec::kHeaderBytes + 5 * rec::kRecordBytes;
    s.keep_bytes = 3 * s.rotate_bytes;
    Session session;
    Recorder recorder(session.hub, s, nullptr);
    start(recorder);
    session.publish(40);
    recorder.stop();

    EXPECT_TRUE(fs::exists(dir + "/keep-me.txt"));
    fs::remove(dir + "/keep-me.txt");
    EXPECT_LE(bytes_in(dir), s.keep_bytes);
    const auto files = files_in(dir);
    for (const auto &[name, contents] : files) {
        EXPECT_LE(fs::file_size(dir + "/" + name), s.rotate_bytes) << name;
    }
    // The newest records, none missing in between, up to the last one.
    const auto stamps = stamps_of(files);
    // At least two full files must be left; the exact number is open, as the limit is only an
    // upper bound.
    ASSERT_GE(stamps.size(), 10u);
    EXPECT_EQ(stamps.back(), static_cast<std::uint64_t>((session.published() - 1) * kPeriodNs));
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i] - stamps[i - 1], static_cast<std::uint64_t>(kPeriodNs)) << i;
    }
    const auto status = recorder.status();
    EXPECT_EQ(status.records_written, 40u);
    EXPECT_EQ(status.files_removed, 8u - files.size());
    // The counts are unsigned, so the sum is 0 only when each is 0.
    EXPECT_EQ(status.records_dropped + status.records_lost + status.write_errors, 0u);
}

TEST(Recorder, RotatesByTimeAndRemovesFilesPastTheirAge) {
    const std::string dir = fresh_dir("age");
    RecordingSettings s = continuous_in(dir);
    s.rotate_after = std::chrono::milliseconds(1000);
    s.keep_for = std::chrono::milliseconds(2000);
    Session session;
    Recorder recorder(session.hub, s, nullptr);
    start(recorder);
    // Published with about a quarter of a second of pauses in all, so rotation and age have to
    // follow the sub-pages' own times and not the clock of the machine.
    session.publish(32 * 5);  // five seconds
    recorder.stop();

    const auto files = files_in(dir);
    // Seconds 0-4 made five files; those begun more than 2 s before the
    // newest sub-page (4.97 s) are gone: 3 and 4 stay.
    ASSERT_EQ(files.size(), 2u);
    for (const auto &[name, contents] : files) {
        ASSERT_EQ(contents.stamps.size(), 32u) << name;
        EXPECT_EQ(contents.stamps.front() % 1000000000, 0u) << name << " starts on a second";
    }
    // The file of second 3 begins with sub-page 96: 96 * 31250000 = 3000000000.
    EXPECT_EQ(files.begin()->second.stamps.front(), 3000000000u);
    EXPECT_EQ(recorder.status().files_removed, 3u);
}

TEST(Recorder, ALowerRateKeepsWholeFramesEvenlySpaced) {
    const std::string dir = fresh_dir("rate");
    RecordingSettings s = continuous_in(dir);
    // 32 sub-pages a second are 16 frames, so 2 frames a second keep one frame in eight: 4 s give
    // 8 frames.
    s.frames_per_second = 2;
    Session session;
    Recorder recorder(session.hub, s, nullptr);
    start(recorder);
    session.publish(32 * 4);
    recorder.stop();

    const auto stamps = stamps_of(files_in(dir));
    ASSERT_EQ(stamps.size(), 16u);  // 8 frames of two sub-pages
    for (std::size_t i = 0; i < stamps.size(); i += 2) {
        EXPECT_EQ(stamps[i] / kPeriodNs % 2, 0u) << "a frame starts with sub-page 0";
        EXPECT_EQ(stamps[i + 1] - stamps[i], static_cast<std::uint64_t>(kPeriodNs));
        if (i > 0) {
            EXPECT_EQ(stamps[i] - stamps[i - 2], 500000000u);
        }
    }
}

TEST(Recorder, AClipHoldsTheSecondsBeforeAndAfterTheRaise) {
    const std::string dir = fresh_dir("clip");
    RecordingSettings s;
    s.clips = true;  // no continuous file
    s.directory = dir;
    s.clip_before = std::chrono::milliseconds(1000);
    s.clip_after = std::chrono::milliseconds(500);
    Session session;
    Recorder recorder(session.hub, s, nullptr);
    start(recorder);
    // Nothing has been raised yet and there is no continuous file, so the second before the alarm
    // can come only from sub-pages the recorder has kept.
    session.publish(64);  // 2 s
    calvendra::service::alarms::AlarmState raised;
    raised.name = "hot";
    raised.active = true;
    // The division drops part of a millisecond: sub-page 63 is at 1968.75 ms and the alarm at 1968
    // ms. The clip then spans 968 to 2468 ms, which is sub-pages 31 (968.75 ms) to 78 (2437.5 ms),
    // 48 in all.
    raised.since_unix_ms = (kStartNs + 63 * kPeriodNs) / 1000000;
    recorder.alarm_changed(raised);
    session.publish(64);
    recorder.stop();

    const auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, calvendra::service::recorder::recording_file_name(
                                        *raised.since_unix_ms * 1000000, "hot"));
    const auto &stamps = files.begin()->second.stamps;
    const std::uint64_t raise = *raised.since_unix_ms * 1000000 - kStartNs;
    ASSERT_FALSE(stamps.empty());
    // Whole sub-pages from 1 s before to 0.5 s after, none missing.
    EXPECT_GE(stamps.front(), raise - 1000000000);
    EXPECT_LT(stamps.front(), raise - 1000000000 + kPeriodNs);
    EXPECT_LE(stamps.back(), raise + 500000000);
    // The next sub-page would lie past the end, so the clip does not stop early.
    EXPECT_GT(stamps.back() + kPeriodNs, raise + 500000000);
    EXPECT_EQ(stamps.size(), (stamps.back() - stamps.front()) / kPeriodNs + 1);
}

// Asked for at any sub-page, a snapshot is the next whole frame: sub-page 0
// and the 1 after it, in a file of its own, with recording held.
TEST(Recorder, ASnapshotIsTheNextWholeFrameInAFileOfItsOwn) {
    const std::string dir = fresh_dir("snapshot");
    Session session;
    Recorder recorder(session.hub, continuous_in(dir), nullptr);
    // Held before the start, so no sub-page gets into a continuous file.
    recorder.hold(true);
    start(recorder);
    session.publish(5);  // ends after sub-page 0 of the third frame
    recorder.snapshot();
    // The request has to reach the recorder's thread before sub-page 5 is published, or the frame
    // it gets could be a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    session.publish(6);
    recorder.stop();

    const auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);  // held: no continuous file
    const auto &[name, contents] = *files.begin();
    EXPECT_EQ(name.substr(name.size() - 15), "-snapshot.cvrec");
    EXPECT_TRUE(contents.damage.empty());
    // Sub-pages 6 and 7 (0 and 1 of the fourth frame), not 5 (a sub-page 1).
    EXPECT_EQ(contents.stamps, (std::vector<std::uint64_t>{6 * kPeriodNs, 7 * kPeriodNs}));
    EXPECT_EQ(recorder.status().snapshots, 1u);
}

// A recording stopped anywhere in its last records reads back every whole
// record, and says the rest is only a cut, not damage.
TEST(RecordingCutShort, EveryByteOfTheLastRecordsReadsBackUpToTheLastWholeRecord) {
    const std::string dir = fresh_dir("cut");
    const std::string path = dir + "/whole.cvrec";
    std::string error;
    {
        auto writer = rec::RecordingWriter::create(path, rec::Header(), false, error);
        ASSERT_TRUE(writer) << error;
        rec::SubPageRecord record;
        for (int i = 0; i < 3; ++i) {
            record.timestamp_ns = static_cast<std::uint64_t>(i);
            ASSERT_TRUE(writer->append(record, error)) << error;
        }
        ASSERT_TRUE(writer->sync(error)) << error;
        ASSERT_TRUE(writer->close(error)) << error;
    }
    const std::size_t whole = fs::file_size(path);
    ASSERT_EQ(whole, rec::kHeaderBytes + 3 * rec::kRecordBytes);
    std::vector<char> bytes(whole);
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(whole));
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    // Starts at one whole record and adds a byte each time, up to all three. One byte past the
    // second record, for example, must give two records and one damage entry marked cut_short.
    for (std::size_t size = rec::kHeaderBytes + rec::kRecordBytes; size <= whole; ++size) {
        rec::MemoryInput input(data, size);
        const auto contents = read_back(input);
        const std::size_t records = (size - rec::kHeaderBytes) / rec::kRecordBytes;
        ASSERT_EQ(contents.stamps.size(), records) << size;
        const bool partial = (size - rec::kHeaderBytes) % rec::kRecordBytes != 0;
        ASSERT_EQ(contents.damage.size(), partial ? 1u : 0u) << size;
        if (partial) {
            ASSERT_TRUE(contents.damage[0].cut_short) << size;
        }
    }
    // A tail that does not start as a record is damage, not a cut.
    bytes.resize(rec::kHeaderBytes + rec::kRecordBytes + 10);
    bytes[rec::kHeaderBytes + rec::kRecordBytes] = 'X';
    // Making the vector smaller does not move its storage, so data still points at these bytes,
    // one whole record and ten bytes of the next.
    rec::MemoryInput input(data, bytes.size());
    const auto contents = read_back(input);
    ASSERT_EQ(contents.damage.size(), 1u);
    EXPECT_FALSE(contents.damage[0].cut_short);
}

// A small tmpfs of its own: the disk fills up, the recorder says so once,
// and resumes once there is room.
class SmallDisk : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fresh_dir("disk");
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs at " << dir_ << " (" << std::strerror(errno)
                         << "): the full-disk tests need root and mount rights";
        }
        mounted_ = true;
    }
    // gtest calls this after a skipped SetUp() too, when nothing is mounted. The tmpfs has to be
    // unmounted first, as a mount point cannot be removed.
    void TearDown() override {
        if (mounted_) {
            ::umount(dir_.c_str());
        }
        fs::remove_all(dir_);
    }
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, AFullDiskIsSaidOnceAndRecordingResumesWhenThereIsRoom) {
    // Declared before the recorder so that they outlive it: the callback holds references to both.
    // The lock is needed because the log is read while the recorder still runs.
    std::vector<std::string> log;
    std::mutex log_mutex;
    RecordingSettings s = continuous_in(dir_);
    s.rotate_bytes = rec::kHeaderBytes + 8 * rec::kRecordBytes;
    Session session;
    Recorder recorder(session.hub, s, [&](const std::string &line) {
        std::lock_guard<std::mutex> lock(log_mutex);
        log.push_back(line);
    });
    start(recorder);
    session.publish(64);  // 108 kB into 64 kB
    auto status = recorder.status();
    EXPECT_GT(status.records_lost, 0u);
    EXPECT_NE(status.last_error.find("No space left"), std::string::npos) << status.last_error;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("paused"), std::string::npos) << log[0];
    }
    // Everything written so far reads back whole.
    std::size_t kept = stamps_of(files_in(dir_)).size();
    EXPECT_GT(kept, 20u);

    // A remount changes the size and keeps the files, so what was recorded before the pause is
    // still there below.
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0)
        << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the recorder's retry pause
    const auto before = recorder.status().records_written;
    session.publish(32);
    recorder.stop();
    status = recorder.status();
    // One of the 32 sub-pages may go missing around the restart, but the last one must be in a
    // file.
    EXPECT_GE(status.records_written, before + 31);
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[1].find("resumed"), std::string::npos) << log[1];
    }
    const auto stamps = stamps_of(files_in(dir_));
    EXPECT_EQ(stamps.back(), static_cast<std::uint64_t>((session.published() - 1) * kPeriodNs));
}

TEST_F(SmallDisk, ARetentionLimitBelowTheDiskNeverFillsIt) {
    RecordingSettings s = continuous_in(dir_);
    s.rotate_bytes = rec::kHeaderBytes + 8 * rec::kRecordBytes;
    // Two full files and one more record, 17 records and two headers, while 96 sub-pages fill 12
    // files, so retention must remove files during the run.
    s.keep_bytes = 2 * s.rotate_bytes + rec::kRecordBytes;  // 35 kB of the 64
    Session session;
    Recorder recorder(session.hub, s, nullptr);
    start(recorder);
    session.publish(96);
    recorder.stop();
    const auto status = recorder.status();
    EXPECT_EQ(status.write_errors, 0u) << status.last_error;
    EXPECT_EQ(status.records_written, 96u);
    EXPECT_GT(status.files_removed, 0u);
    EXPECT_LE(bytes_in(dir_), s.keep_bytes);
}

// The [recording] table through the service's own loader.
TEST(RecordingTable, ReadsItsValuesAndNamesTheLineOfABadOne) {
    const std::string dir = fresh_dir("table");
    const auto load = [&](const std::string &text) {
        // Each call replaces the file, so the lines in an error count from the start of the given
        // text.
        std::ofstream(dir + "/c.toml", std::ios::trunc) << text;
        calvendra::service::config::CommandLine line;
        line.config_file = dir + "/c.toml";
        return calvendra::service::load_service_settings(line).get<RecordingSettings>();
    };
    const RecordingSettings s = load(
        "[recording]\nenabled = true\ndirectory = \"/srv/rec\"\nrotate_mb = 0.5\nkeep_mb = 2\n"
        "keep_h = 0.5\nframes_per_s = 1\nsync_s = 0.25\nclips = true\nclip_before_s = 3\n");
    EXPECT_TRUE(s.enabled && s.clips);
    // A megabyte is 2^20 bytes here, so 0.5 gives 524288.
    EXPECT_EQ(s.rotate_bytes, 512u * 1024);
    EXPECT_EQ(s.keep_bytes, 2u << 20);
    EXPECT_EQ(s.keep_for, std::chrono::minutes(30));
    EXPECT_EQ(s.sync_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(s.clip_before, std::chrono::seconds(3));
    EXPECT_FALSE(load("").any()) << "off by default";

    struct Bad {
        const char *text;
        const char *message;
    };
    for (const Bad &bad : {
             Bad{"[recording]\nenabled = true\ndirectory = \"rec\"\n", "c.toml:3:"},
             Bad{"[recording]\ndirectory = \"/r\"\nrotate_mb = 10\nkeep_mb = 15\n", "c.toml:4:"},
             Bad{"[recording]\ndirectory = \"/r\"\nclip_before_s = 61\n", "c.toml:3:"},
             Bad{"[recording]\ndirectory = \"/r\"\nrotate = 1\n", "rotate"},
         }) {
        try {
            load(bad.text);
            ADD_FAILURE() << "accepted: " << bad.text;
        } catch (const calvendra::service::config::Error &e) {
            EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
        }
    }
    // Without a directory, only the unit's state directory will do.
    RecordingSettings bare;
    bare.enabled = true;
    EXPECT_THROW(calvendra::service::recorder::settle_recording(bare, nullptr),
                 calvendra::service::config::Error);
    // The directory is filled in place, as a recordings folder under the state directory.
    calvendra::service::recorder::settle_recording(bare, "/var/lib/calvendra");
    EXPECT_EQ(bare.directory, "/var/lib/calvendra/recordings");
}
