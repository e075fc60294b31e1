// Reads a recording front to back. A damaged or truncated stretch costs only
// the records in it: the reader says where and why, finds the next intact
// record and goes on. It never reads past what its input delivers.
#ifndef CALVENDRA_TOOLS_RECORDING_READER_H
#define CALVENDRA_TOOLS_RECORDING_READER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recording_format.h"

namespace calvendra::recording {

// A stream of bytes: a file, standard input or memory.
class ByteInput {
  public:
    virtual ~ByteInput() = default;
    // Up to `size` bytes into `into`; 0 only at the end.
    virtual std::size_t read(std::uint8_t *into, std::size_t size) = 0;
};

class MemoryInput final : public ByteInput {
  public:
    MemoryInput(const std::uint8_t *bytes, std::size_t size) : bytes_(bytes), left_(size) {}
    std::size_t read(std::uint8_t *into, std::size_t size) override;

  private:
    const std::uint8_t *bytes_;
    std::size_t left_;
};

class FileInput final : public ByteInput {
  public:
    // Opens `path` ("-" is standard input); null with a message on failure.
    static std::unique_ptr<FileInput> open(const std::string &path, std::string &error);
    ~FileInput() override;
    std::size_t read(std::uint8_t *into, std::size_t size) override;

  private:
    explicit FileInput(std::FILE *file, bool owned) : file_(file), owned_(owned) {}
    std::FILE *file_;
    bool owned_;
};

// A stretch of the file that held no intact record.
struct Damage {
    std::uint64_t offset = 0;  // of its first byte in the file
    std::uint64_t length = 0;  // 0 when records are missing without damaged bytes
    std::string reason;
    // Sequence numbers of the records lost there, as the next intact record
    // tells; lost_count is 0 when it cannot be told (damage at the end).
    std::uint32_t lost_first = 0;
    std::uint32_t lost_count = 0;
    // The input ends inside a record that starts as one should: writing
    // stopped mid-record (a crash, a power cut, a full disk), nothing else.
    bool cut_short = false;
};

// One sentence for the user, e.g. "bytes 5096-6787: checksum mismatch; record 3 lost".
std::string describe(const Damage &damage);

class RecordingReader {
  public:
    enum class Event { record, damage, end };

    explicit RecordingReader(ByteInput &input) : input_(input) {}

    // Reads and checks the header; false with the reason in error().
    bool read_header(Header &header);
    const std::string &error() const { return error_; }

    // The next record, or the next damaged stretch, or the end.
    Event next(SubPageRecord &record, Damage &damage);

    using DamageSink = std::function<void(const Damage &)>;
    // The next intact record, each damaged stretch on the way to it handed to
    // `on_damage` (when given); false at the end.
    bool next_record(SubPageRecord &record, const DamageSink &on_damage = nullptr);
    // Reads to the end: each intact record to `on_record` and each damaged
    // stretch to `on_damage` (when given), in file order.
    void read_to_end(const std::function<void(const SubPageRecord &)> &on_record,
                     const DamageSink &on_damage = nullptr);

    // For a live stream, where a new header follows whenever the sensor was
    // set up again: each such header is given to `taken` instead of counting
    // as damage, and the records after it are numbered afresh.
    void take_headers(std::function<void(const Header &)> taken) {
        take_header_ = std::move(taken);
    }

    // Offset in the file of the next byte to look at.
    std::uint64_t offset() const { return offset_; }

  private:
    // Makes at least `wanted` unread bytes available if the input has them.
    std::size_t fill(std::size_t wanted);
    const std::uint8_t *head() const { return buffer_.data() + head_; }
    void consume(std::size_t size);
    std::string fault_at_head(std::size_t available) const;
    bool report_gap(const SubPageRecord &record, Damage &damage);
    Event skip_damage(std::size_t available, Damage &damage);
    bool take_header_at_head();

    ByteInput &input_;
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;
    bool input_ended_ = false;
    std::uint64_t offset_ = 0;
    std::uint32_t expected_sequence_ = 0;
    bool have_pending_ = false;
    SubPageRecord pending_;
    std::string error_;
    std::function<void(const Header &)> take_header_;
};

}  // namespace calvendra::recording

#endif
