/*
 * Splits a stream of bytes into records and stretches of damage, through a buffer that is refilled
 * on demand. read_header() has to succeed first; next() then yields one event per call, and
 * next_record() and read_to_end() are loops over it. When damage is found ahead of an intact
 * record, that record is kept pending and handed out by the following call. Bytes are used up only
 * through consume(), so the offset tells how far into the input the reader has come.
 */
#include "recording_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace calvendra::recording {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::size_t MemoryInput::read(std::uint8_t *into, std::size_t size) {
    const std::size_t count = std::min(size, left_);
    std::memcpy(into, bytes_, count);
    bytes_ += count;
    left_ -= count;
    return count;
}

std::unique_ptr<FileInput> FileInput::open(const std::string &path, std::string &error) {
    if (path == "-") {
        return std::unique_ptr<FileInput>(new FileInput(stdin, false));
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FileInput>(new FileInput(file, true));
}

FileInput::~FileInput() {
    if (owned_) {
        std::fclose(file_);
    }
}

std::size_t FileInput::read(std::uint8_t *into, std::size_t size) {
    return std::fread(into, 1, size, file_);
}

std::string describe(const Damage &damage) {
    std::string text;
    if (damage.length == 0) {
        text = "at byte " + std::to_string(damage.offset) + ": " + damage.reason;
    } else {
        // The range includes its last byte: offset 1704 with length 1692 reads as bytes 1704-3395.
        // Length 0 is handled apart, as it has no last byte.
        text = "bytes " + std::to_string(damage.offset) + "-" +
               std::to_string(damage.offset + damage.length - 1) + ": " + damage.reason;
    }
    if (damage.lost_count == 1) {
        text += "; record " + std::to_string(damage.lost_first) + " lost";
    } else if (damage.lost_count > 1) {
        text += "; records " + std::to_string(damage.lost_first) + "-" +
                std::to_string(damage.lost_first + damage.lost_count - 1) + " lost";
    }
    return text;
}

// Returns the bytes buffered from the head on, which may exceed the number wanted; fewer means the
// input has ended. Refilling can move the buffer, so a pointer from head() must be fetched again
// afterwards.
std::size_t RecordingReader::fill(std::size_t wanted) {
    while (buffer_.size() - head_ < wanted && !input_ended_) {
        if (head_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        const std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + std::max(kReadChunk, wanted));
        const std::size_t got = input_.read(buffer_.data() + old_size, buffer_.size() - old_size);
        buffer_.resize(old_size + got);
        // A short read is not the end; only one that brings nothing is, and the loop otherwise
        // asks again.
        input_ended_ = got == 0;
    }
    return buffer_.size() - head_;
}

void RecordingReader::consume(std::size_t size) {
    head_ += size;
    offset_ += size;
}

bool RecordingReader::read_header(Header &header) {
    const std::size_t available = fill(kHeaderBytes);
    const HeaderCheck check = decode_header(head(), std::min(available, kHeaderBytes), header);
    if (check.error != HeaderError::none) {
        error_ = check.message;
        return false;
    }
    consume(kHeaderBytes);
    return true;
}

// Expects a head that is not an intact record, so the last case follows by elimination. The length
// test comes first, since comparing the marker needs four bytes.
std::string RecordingReader::fault_at_head(std::size_t available) const {
    if (available < kRecordBytes) {
        return "truncated record (" + std::to_string(available) + " of " +
               std::to_string(kRecordBytes) + " bytes)";
    }
    if (!std::equal(kRecordMarker.begin(), kRecordMarker.end(), head())) {
        return "no record marker";
    }
    return "checksum mismatch";
}

// A jump in the sequence numbers between two intact records means records
// were cut out cleanly; report them before the record that follows.
bool RecordingReader::report_gap(const SubPageRecord &record, Damage &damage) {
    // Expecting 5 and getting 7 reports records 5 and 6 lost and expects 8 next. A number at or
    // below the expected one is no gap, and counting goes on from it.
    const bool gap = record.sequence > expected_sequence_;
    if (gap) {
        damage = Damage{offset_, 0, "sequence jumps", expected_sequence_,
                        record.sequence - expected_sequence_};
    }
    expected_sequence_ = record.sequence + 1;
    return gap;
}

RecordingReader::Event RecordingReader::next(SubPageRecord &record, Damage &damage) {
    if (have_pending_) {
        have_pending_ = false;
        record = pending_;
        return Event::record;
    }
    // A loop, as headers can follow one another directly; without a take_header_ callback a header
    // further on is not recognised.
    while (take_header_ && take_header_at_head()) {
    }
    std::size_t available = fill(kRecordBytes);
    if (available == 0) {
        return Event::end;
    }
    if (available >= kRecordBytes && record_is_intact(head())) {
        record = decode_record(head());
        consume(kRecordBytes);
        if (report_gap(record, damage)) {
            pending_ = record;
            have_pending_ = true;
            // consume() has already moved offset_ past the record, while the gap lies before it:
            // for the third record behind the header, 6780 - 1692 = 5088.
            damage.offset -= kRecordBytes;
            return Event::damage;
        }
        return Event::record;
    }
    return skip_damage(available, damage);
}

// Only what starts as a header is waited for in full: a record behind
// which nothing has come yet must not wait for the next one.
bool RecordingReader::take_header_at_head() {
    if (fill(kFileMagic.size()) < kFileMagic.size() ||
        !std::equal(kFileMagic.begin(), kFileMagic.end(), head())) {
        return false;
    }
    const std::size_t available = fill(kHeaderBytes);
    Header header;
    if (decode_header(head(), std::min(available, kHeaderBytes), header).error !=
        HeaderError::none) {
        return false;
    }
    consume(kHeaderBytes);
    // Record numbers start over behind a header; with the old count kept, a loss at the start of
    // the new part could go unnoticed.
    expected_sequence_ = 0;
    take_header_(header);
    return true;
}

// Skips byte by byte to the next intact record, which becomes pending, or to
// the end.
RecordingReader::Event RecordingReader::skip_damage(std::size_t available, Damage &damage) {
    damage = Damage{offset_, 0, fault_at_head(available), 0, 0};
    // Fewer bytes than a record are left only at the end of the input.
    damage.cut_short = available < kRecordBytes &&
                       std::equal(head(), head() + std::min(available, kRecordMarker.size()),
                                  kRecordMarker.begin());
    // The head is known to be bad, so one byte goes before the first test. A tail of 100 bytes is
    // used up byte by byte until fill() returns 0, giving length 100.
    do {
        consume(1);
        damage.length++;
        available = fill(kRecordBytes);
    } while (available > 0 && !(available >= kRecordBytes && record_is_intact(head())));
    // Bytes left over mean the loop stopped at an intact record. At the end of the input there is
    // no later number to compare with, so lost_count stays 0.
    if (available > 0) {
        pending_ = decode_record(head());
        consume(kRecordBytes);
        have_pending_ = true;
        if (pending_.sequence > expected_sequence_) {
            damage.lost_first = expected_sequence_;
            damage.lost_count = pending_.sequence - expected_sequence_;
        }
        expected_sequence_ = pending_.sequence + 1;
    }
    return Event::damage;
}

bool RecordingReader::next_record(SubPageRecord &record, const DamageSink &on_damage) {
    Damage damage;
    for (;;) {
        switch (next(record, damage)) {
            case Event::record:
                return true;
            case Event::end:
                return false;
            case Event::damage:
                if (on_damage) {
                    on_damage(damage);
                }
                break;
        }
    }
}

void RecordingReader::read_to_end(const std::function<void(const SubPageRecord &)> &on_record,
                                  const DamageSink &on_damage) {
    SubPageRecord record;
    // The same record object is refilled on each turn, so on_record must copy what it wants to
    // keep.
    while (next_record(record, on_damage)) {
        on_record(record);
    }
}

}  // namespace calvendra::recording
