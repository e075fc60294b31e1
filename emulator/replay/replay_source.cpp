/*
 * Replays a recording from disk without holding its frames in memory. One pass over the file notes
 * the offset and timestamp of each servable record; after that every measurement seeks to its
 * record, checks it and decodes it again. The source keeps its place between calls: measure() sets
 * which record comes next, and period() reads that place to tell how long the next interval lasts.
 * The factory functions check the speed factor and the file first, and return null with a message
 * if either cannot be used.
 */
#include "replay_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recording/recording_reader.h"

namespace calvendra::sim {
namespace {

namespace rec = calvendra::recording;

constexpr Nanoseconds kShortestInterval = 1'000;                     // 1 µs
constexpr Nanoseconds kLongestInterval = 4 * kNanosecondsPerSecond;  // gaps after damage
// Bits 10 and 11 of control register 1, the only ones a replay takes from the recording.
constexpr std::uint16_t kResolutionBits = 0x0C00;
constexpr double kFastestSpeed = 1e6;

struct IndexEntry {
    std::uint64_t offset;  // of the record in the file
    std::uint64_t timestamp_ns;
};

// Owns the open file and closes it. The index must not be empty, because measure() divides by its
// size; make_replay_source turns such files away.
class ReplaySource final : public MeasurementSource {
  public:
    ReplaySource(std::FILE *file, const rec::Header &header, std::vector<IndexEntry> index,
                 const rec::SubPageRecord &first, double speed)
        : file_(file), eeprom_(header.eeprom), index_(std::move(index)), speed_(speed) {
        // Gives measure() something to return if the very first load from disk fails.
        last_ = measurement_of(first);
        // The last two frame words are control register 1 and then the sub-page number.
        control1_ = first.frame[rec::kFrameWords - 2];
    }
    ~ReplaySource() override { std::fclose(file_); }

    EepromImage eeprom() const override { return eeprom_; }

    Measurement measure(const MeasurementRequest &request) override {
        // The request's running index wraps round the recording: with 3 records, index 4 serves
        // record 1 and leaves next_ at 2.
        const std::size_t k = static_cast<std::size_t>(request.index % index_.size());
        next_ = (k + 1) % index_.size();
        rec::SubPageRecord record;
        if (load(index_[k].offset, record)) {
            last_ = measurement_of(record);
        }
        // A record that changed on disk since indexing repeats the last one.
        return last_;
    }

    Nanoseconds period(int refresh_code) const override {
        if (index_.size() < 2) {
            return MeasurementSource::period(refresh_code);
        }
        const std::size_t after = (next_ + 1) % index_.size();
        // Nothing was recorded between the last record and the first, so the wrap uses the mean
        // interval. With records at 0, 400 and 1000 ms, next_ 1 gives 600 ms and next_ 2 gives 500
        // ms; speed 2 halves both. A negative gap ends up at the shortest interval.
        const double interval = after == 0 ? mean_interval() : gap(next_, after);
        // Clamped before the conversion: a file may hold any timestamps.
        const double scaled = std::clamp(interval / speed_, static_cast<double>(kShortestInterval),
                                         static_cast<double>(kLongestInterval));
        return static_cast<Nanoseconds>(scaled);
    }

    std::uint16_t recorded_control1() const { return control1_; }

  private:
    // Signed: timestamps that go back give a negative gap, not a huge one.
    double gap(std::size_t from, std::size_t to) const {
        return static_cast<double>(index_[to].timestamp_ns) -
               static_cast<double>(index_[from].timestamp_ns);
    }

    double mean_interval() const {
        // n records span n - 1 gaps, so this needs at least two; period() has already handled a
        // single one.
        return gap(0, index_.size() - 1) / static_cast<double>(index_.size() - 1);
    }

    // Leaves the record untouched on failure. The check comes before decoding because the bytes
    // are read afresh and may differ from those indexed.
    bool load(std::uint64_t offset, rec::SubPageRecord &record) {
        rec::RecordBytes bytes;
        if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0 ||
            std::fread(bytes.data(), 1, bytes.size(), file_) != bytes.size() ||
            !rec::record_is_intact(bytes.data())) {
            return false;
        }
        record = rec::decode_record(bytes.data());
        return true;
    }

    std::FILE *file_;
    EepromImage eeprom_;
    std::vector<IndexEntry> index_;
    double speed_;
    std::size_t next_ = 0;
    Measurement last_;
    std::uint16_t control1_ = 0;
};

// Reads the file once through, keeping where each servable record starts.
bool index_recording(std::FILE *file, rec::Header &header, std::vector<IndexEntry> &index,
                     rec::SubPageRecord &first, std::string &error) {
    // Lends the file to the reader without closing it, since the same handle later goes to the
    // ReplaySource or is closed by make_replay_source.
    struct Unowned final : rec::ByteInput {
        std::FILE *f;
        explicit Unowned(std::FILE *file) : f(file) {}
        std::size_t read(std::uint8_t *into, std::size_t size) override {
            return std::fread(into, 1, size, f);
        }
    } input(file);
    rec::RecordingReader reader(input);
    if (!reader.read_header(header)) {
        error = reader.error();
        return false;
    }
    reader.read_to_end([&](const rec::SubPageRecord &record) {
        if (servable(record)) {
            if (index.empty()) {
                first = record;
            }
            // The reader has just passed this record, so its start lies one record length back;
            // load() seeks to exactly that place.
            index.push_back({reader.offset() - rec::kRecordBytes, record.timestamp_ns});
        }
    });
    // True even when no record was servable; the caller tests the index for that.
    return true;
}

}  // namespace

bool servable(const rec::SubPageRecord &record) {
    // The last frame word names the sub-page; a value such as 2 rules the record out whatever its
    // status.
    const int sub_page = record.frame[rec::kFrameWords - 1];
    return (record.status == 0 || record.status == 1 || record.status == -8) &&
           (sub_page == 0 || sub_page == 1);
}

Measurement measurement_of(const rec::SubPageRecord &record) {
    Measurement m;
    m.sub_page = record.frame[rec::kFrameWords - 1];
    std::copy_n(record.frame.begin(), kPixels, m.pixels.begin());
    std::copy_n(record.frame.begin() + kPixels, kAuxWords, m.aux.begin());
    return m;
}

bool replay_options_from_environment(ReplayOptions &options, std::string &error,
                                     const std::function<const char *(const char *)> &getenv) {
    const char *text =
        getenv ? getenv("CALVENDRA_SIM_REPLAY_SPEED") : std::getenv("CALVENDRA_SIM_REPLAY_SPEED");
    // Unset and empty both leave the speed in options as the caller had it.
    if (text == nullptr || *text == '\0') {
        return true;
    }
    char *end = nullptr;
    const double speed = std::strtod(text, &end);
    // Text after the number, as in "2x", is refused. The range test is written as a negation so
    // that "nan", which strtod accepts, fails it too.
    if (*end != '\0' || !(speed > 0 && speed <= kFastestSpeed)) {
        error = std::string("CALVENDRA_SIM_REPLAY_SPEED: ") + text +
                " is not a speed factor (a number above 0, 1 is the recorded timing)";
        return false;
    }
    options.speed = speed;
    return true;
}

std::shared_ptr<MeasurementSource> make_replay_source(const std::string &path,
                                                      const ReplayOptions &options,
                                                      std::string &error) {
    // Checked here as well because a caller may fill in ReplayOptions without going through the
    // environment.
    if (!(options.speed > 0 && options.speed <= kFastestSpeed)) {
        error = "replay speed " + std::to_string(options.speed) + " is not a positive factor";
        return nullptr;
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "CALVENDRA_SIM_RECORDING: cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    rec::Header header;
    std::vector<IndexEntry> index;
    rec::SubPageRecord first;
    // With a readable header but nothing servable, error is still empty and the general message is
    // used. No source has taken the file over yet, so it is closed here.
    if (!index_recording(file, header, index, first, error) || index.empty()) {
        error = "CALVENDRA_SIM_RECORDING: " + path + ": " +
                (error.empty() ? "no sub-page in it can be replayed" : error);
        std::fclose(file);
        return nullptr;
    }
    return std::make_shared<ReplaySource>(file, header, std::move(index), first, options.speed);
}

std::shared_ptr<MeasurementSource> make_replay_source(const std::string &path, std::string &error) {
    ReplayOptions options;
    // The speed is parsed first, so a bad factor is reported before the file is opened.
    if (!replay_options_from_environment(options, error)) {
        return nullptr;
    }
    return make_replay_source(path, options, error);
}

std::uint16_t replay_power_up_control1(const MeasurementSource &source, std::uint16_t fallback) {
    const auto *replay = dynamic_cast<const ReplaySource *>(&source);
    if (replay == nullptr) {
        return fallback;
    }
    // A fallback of 0x1901 with a recorded 0x0C01 gives 0x1D01: bits 10 and 11 from the recording,
    // the rest from the fallback.
    return static_cast<std::uint16_t>((fallback & ~kResolutionBits) |
                                      (replay->recorded_control1() & kResolutionBits));
}

}  // namespace calvendra::sim
