// The recording format: what goes in comes out, and damage costs only the
// damaged records, each reported with where and why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recording/recording_reader.h"
#include "recording/recording_writer.h"
#include "scratch.h"

namespace rec = calvendra::recording;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds a small recording with known contents, damages its bytes in one way per case, and checks
// what the reader still delivers and what it reports. sample_header and sample_record are pure
// functions of their arguments, so any record read back can be checked against a fresh one with
// the same number. sample_file joins their encoded forms, and read_all collects records and damage
// reports from one pass of the reader. The header must be read first; if it is refused, no records
// are read.
rec::Header sample_header() {
    rec::Header header;
    header.settings.refresh_rate = 5;
    header.settings.pattern = rec::Pattern::interleaved;
    header.settings.eeprom_status = -1;
    header.settings.start_unix_ns = 1766260800123456789;
    for (int i = 0; i < rec::kEepromWords; i++) {
        header.eeprom[i] = static_cast<std::uint16_t>(i * 77 + 0x8001);
    }
    return header;
}

// Values differ from record to record, so mixed-up records cannot pass for each other. Record 2
// has a negative status to check that the sign survives. The frame words wrap at 16 bits: in
// record 0, word 85 is 65535 and word 86 is 2.
rec::SubPageRecord sample_record(std::uint32_t sequence) {
    rec::SubPageRecord record;
    record.sequence = sequence;
    record.timestamp_ns = 31250000ull * sequence + 17;
    record.status = sequence == 2 ? -8 : static_cast<int>(sequence % 2);
    for (int i = 0; i < rec::kFrameWords; i++) {
        record.frame[i] = static_cast<std::uint16_t>(sequence * 1000 + i * 3 + 0xFF00);
    }
    return record;
}

// The record lists and the cut in the last record below are written for five records, numbered 0
// to 4; change them together.
constexpr int kRecords = 5;

Bytes sample_file() {
    const auto header = rec::encode_header(sample_header());
    Bytes bytes(header.begin(), header.end());
    for (std::uint32_t i = 0; i < kRecords; i++) {
        const auto record = rec::encode_record(sample_record(i));
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// With a 1704-byte header and 1692-byte records, record 2 starts at 1704 + 2 * 1692 = 5088. This
// holds only for the undamaged layout, so damage functions compute their positions before they
// insert or erase.
std::size_t record_offset(int index) {
    return rec::kHeaderBytes + index * rec::kRecordBytes;
}

// What one pass over a recording yielded. When header_ok is false, error has the reason and both
// lists are empty.
struct ReadBack {
    bool header_ok = false;
    std::string error;
    std::vector<rec::SubPageRecord> records;
    std::vector<rec::Damage> damage;
};

ReadBack read_all(const Bytes &bytes) {
    rec::MemoryInput input(bytes.data(), bytes.size());
    rec::RecordingReader reader(input);
    ReadBack result;
    rec::Header header;
    result.header_ok = reader.read_header(header);
    result.error = reader.error();
    if (!result.header_ok) {
        return result;
    }
    reader.read_to_end([&](const rec::SubPageRecord &record) { result.records.push_back(record); },
                       [&](const rec::Damage &damage) { result.damage.push_back(damage); });
    return result;
}

// The record numbers in the order of delivery, so that a comparison catches missing, repeated and
// reordered records alike.
std::vector<std::uint32_t> sequences(const ReadBack &read) {
    std::vector<std::uint32_t> numbers;
    for (const auto &record : read.records) {
        numbers.push_back(record.sequence);
    }
    return numbers;
}

void expect_same(const rec::SubPageRecord &got, const rec::SubPageRecord &want) {
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.timestamp_ns, want.timestamp_ns);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.frame, want.frame);
}

}  // namespace

TEST(Recording, WriterAndReaderAgreeOnEveryField) {
    const std::string path = calvendra::test::scratch("roundtrip.cvrec");
    // The writer is created below without permission to overwrite, so a file left by an earlier
    // run would make it fail.
    std::remove(path.c_str());
    std::string error;
    auto writer = rec::RecordingWriter::create(path, sample_header(), false, error);
    ASSERT_TRUE(writer) << error;
    for (std::uint32_t i = 0; i < kRecords; i++) {
        rec::SubPageRecord record = sample_record(i);
        record.sequence = 999;  // the writer numbers the records itself
        ASSERT_TRUE(writer->append(record, error)) << error;
    }
    ASSERT_TRUE(writer->close(error)) << error;

    // The file is the documented byte layout, so other programs can read it.
    auto input = rec::FileInput::open(path, error);
    ASSERT_TRUE(input) << error;
    // The buffer has room for one byte more than expected. A file that is too long then gives a
    // longer result and fails the comparison, where an exact buffer would hide the surplus.
    Bytes bytes(rec::kHeaderBytes + kRecords * rec::kRecordBytes + 1);
    bytes.resize(input->read(bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, sample_file());

    rec::MemoryInput memory(bytes.data(), bytes.size());
    rec::RecordingReader reader(memory);
    rec::Header header;
    ASSERT_TRUE(reader.read_header(header)) << reader.error();
    const rec::Header want = sample_header();
    EXPECT_EQ(header.eeprom, want.eeprom);
    EXPECT_EQ(header.settings.refresh_rate, 5);
    EXPECT_EQ(header.settings.pattern, rec::Pattern::interleaved);
    EXPECT_EQ(header.settings.eeprom_status, -1);
    EXPECT_EQ(header.settings.start_unix_ns, want.settings.start_unix_ns);
    const ReadBack read = read_all(bytes);
    // Stops the test here on a wrong count, because the loop below indexes the records without a
    // check.
    ASSERT_EQ(read.records.size(), std::size_t{kRecords});
    EXPECT_TRUE(read.damage.empty());
    for (std::uint32_t i = 0; i < kRecords; i++) {
        expect_same(read.records[i], sample_record(i));
    }
}

TEST(Recording, WriterKeepsAnExistingFileUnlessTold) {
    const std::string path = calvendra::test::scratch("existing.cvrec");
    std::string error;
    // Overwriting is allowed here, so a leftover file does no harm. The writer is a temporary and
    // is gone at the end of the statement; the second attempt meets a finished file.
    ASSERT_TRUE(rec::RecordingWriter::create(path, sample_header(), true, error)) << error;
    EXPECT_FALSE(rec::RecordingWriter::create(path, sample_header(), false, error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
}

TEST(Recording, WriterReportsAFullDisk) {
    std::string error;
    // On Linux every write to /dev/full fails for lack of space. Creation itself must fail, so the
    // header has to reach the device before create returns and cannot wait in a buffer until the
    // first append. Overwriting is allowed because the device exists.
    auto writer = rec::RecordingWriter::create("/dev/full", sample_header(), true, error);
    EXPECT_FALSE(writer);
    EXPECT_NE(error.find("No space left"), std::string::npos) << error;
}

// One way to damage the sample file and the single report expected for it. The offset and length
// count bytes in the damaged file, not the original. A lost_count of 0 means that no gap in the
// numbers showed a loss, and lost_first is then 0 as well.
struct DamageCase {
    const char *name;
    void (*damage)(Bytes &);
    std::vector<std::uint32_t> records_left;
    std::size_t damage_offset;
    std::size_t damage_length;
    const char *reason;
    std::uint32_t lost_first;
    std::uint32_t lost_count;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DamageCase. Failures then show the case's name in place of its raw bytes.
void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class RecordDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(RecordDamage, LosesOnlyTheDamagedRecords) {
    const DamageCase &c = GetParam();
    Bytes bytes = sample_file();
    c.damage(bytes);
    const ReadBack read = read_all(bytes);
    ASSERT_TRUE(read.header_ok) << read.error;
    EXPECT_EQ(sequences(read), c.records_left);
    // The survivors must be intact and not just present: each is rebuilt from its own number and
    // compared field by field.
    for (const auto &record : read.records) {
        expect_same(record, sample_record(record.sequence));
    }
    // Damage in one place must give one report, even when it spans two records. The assertion also
    // guards the index below.
    ASSERT_EQ(read.damage.size(), 1u);
    const rec::Damage &d = read.damage[0];
    EXPECT_EQ(d.offset, c.damage_offset);
    EXPECT_EQ(d.length, c.damage_length);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.lost_first, c.lost_first);
    EXPECT_EQ(d.lost_count, c.lost_count);
}

// Losses are worked out from the sequence numbers around the damage. Garbage between records 2 and
// 3 leaves no gap, so nothing is lost; a flipped marker in record 0 shows as a loss because the
// first good record is 1. The truncated last record has no successor to reveal a gap, so its count
// is 0. The double wipe spares the first 4 bytes of record 1, so the reason is the checksum and
// not the marker, and it ends exactly where record 3 begins.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDamage,
    testing::Values(
        DamageCase{"FlippedBitInAFrameWord",
                   [](Bytes &b) { b[record_offset(2) + 900] ^= 0x10; },
                   {0, 1, 3, 4},
                   record_offset(2),
                   rec::kRecordBytes,
                   "checksum mismatch",
                   2,
                   1},
        DamageCase{"FlippedBitInTheMarker",
                   [](Bytes &b) { b[record_offset(0)] ^= 0x01; },
                   {1, 2, 3, 4},
                   record_offset(0),
                   rec::kRecordBytes,
                   "no record marker",
                   0,
                   1},
        DamageCase{"BytesCutFromTheMiddleOfARecord",
                   [](Bytes &b) {
                       // The next record now starts 333 bytes early, at 3396 + 1692 - 333 = 4755.
                       // A reader that skipped a full record length after the bad checksum would
                       // land inside record 2 and lose it too, so it has to look for the next
                       // marker.
                       const auto at = b.begin() + static_cast<long>(record_offset(1) + 100);
                       b.erase(at, at + 333);
                   },
                   {0, 2, 3, 4},
                   record_offset(1),
                   rec::kRecordBytes - 333,
                   "checksum mismatch",
                   1,
                   1},
        DamageCase{
            "GarbageBetweenRecords",
            [](Bytes &b) { b.insert(b.begin() + static_cast<long>(record_offset(3)), 41, 0x5A); },
            {0, 1, 2, 3, 4},
            record_offset(3),
            41,
            "no record marker",
            0,
            0},
        DamageCase{"RecordCutOutCleanly",
                   [](Bytes &b) {
                       // Record 4 moves up to where record 3 was. Every remaining byte is valid,
                       // and only the step from 2 to 4 gives the loss away, hence a report of
                       // length 0.
                       const auto at = b.begin() + static_cast<long>(record_offset(3));
                       b.erase(at, at + rec::kRecordBytes);
                   },
                   {0, 1, 2, 4},
                   record_offset(3),
                   0,
                   "sequence jumps",
                   3,
                   1},
        DamageCase{"TruncatedLastRecord",
                   [](Bytes &b) { b.resize(record_offset(4) + 1000); },
                   {0, 1, 2, 3},
                   record_offset(4),
                   1000,
                   "truncated record (1000 of 1692 bytes)",
                   0,
                   0},
        DamageCase{
            "TwoRecordsWipedAtOnce",
            [](Bytes &b) { std::memset(&b[record_offset(1) + 4], 0, 2 * rec::kRecordBytes - 4); },
            {0, 3, 4},
            record_offset(1),
            2 * rec::kRecordBytes,
            "checksum mismatch",
            1,
            2}),
    [](const testing::TestParamInfo<DamageCase> &info) { return info.param.name; });

// Both ranges include their last element: 50 bytes from 100 end at 149, and 3 records from 4 end
// at 6. A length of 0 is worded as a position, and a single lost record gets the singular.
TEST(Recording, DescribesDamageForTheUser) {
    EXPECT_EQ(rec::describe(rec::Damage{100, 50, "checksum mismatch", 2, 1}),
              "bytes 100-149: checksum mismatch; record 2 lost");
    EXPECT_EQ(rec::describe(rec::Damage{100, 0, "sequence jumps", 4, 3}),
              "at byte 100: sequence jumps; records 4-6 lost");
}

// One way to spoil the header and the exact message the reader must give for it.
struct HeaderCase {
    const char *name;
    void (*damage)(Bytes &);
    const char *message;
};

void PrintTo(const HeaderCase &c, std::ostream *os) {
    *os << c.name;
}

class HeaderDamage : public testing::TestWithParam<HeaderCase> {};

// The records behind the header are left whole in most cases, yet the file must be refused: the
// header is checked before any record is delivered.
TEST_P(HeaderDamage, RefusesTheFileWithAClearReason) {
    Bytes bytes = sample_file();
    GetParam().damage(bytes);
    const ReadBack read = read_all(bytes);
    EXPECT_FALSE(read.header_ok);
    EXPECT_EQ(read.error, GetParam().message);
}

// Stores the lowest byte first, the header's byte order. The four bytes must already exist, since
// nothing here grows the vector.
void put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The cases also fix the order of the checks. Changing the signature, version or record size
// without renewing the checksum must still give the specific message, so those fields are judged
// before the checksum. A file cut to 11 bytes ends before the record size at byte 12, and its
// message still names the full 1704 bytes. The case names become test names, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderDamage,
    testing::Values(
        HeaderCase{"Empty", [](Bytes &b) { b.clear(); },
                   "not a recording: the file is only 0 bytes long"},
        HeaderCase{"WrongMagic", [](Bytes &b) { b[1] = 'X'; },
                   "not a recording: the file does not start with the recording signature"},
        HeaderCase{"PngFile",
                   [](Bytes &b) {
                       const char png[] = "\x89PNG\r\n\x1a\n";
                       // Copies the 8 signature bytes and leaves out the string's terminating
                       // zero.
                       std::memcpy(b.data(), png, 8);
                   },
                   "not a recording: the file does not start with the recording signature"},
        HeaderCase{"NewerVersion", [](Bytes &b) { b[8] = 2; },
                   "unsupported format version 2 (this tool reads 1)"},
        HeaderCase{"AbsurdRecordSize", [](Bytes &b) { put32(b, 12, 0xFFFFFFFF); },
                   "impossible sizes in the header: 1704-byte header and 4294967295-byte "
                   "records (version 1 has 1704 and 1692)"},
        HeaderCase{"TruncatedInTheEeprom", [](Bytes &b) { b.resize(900); },
                   "header truncated: 900 of 1704 bytes"},
        HeaderCase{"TruncatedInTheSizes", [](Bytes &b) { b.resize(11); },
                   "header truncated: 11 of 1704 bytes"},
        HeaderCase{"FlippedBitInTheEeprom", [](Bytes &b) { b[1000] ^= 0x80; },
                   "header checksum mismatch: the settings and EEPROM copy are damaged"},
        HeaderCase{"ImpossibleSettings",
                   [](Bytes &b) {
                       // The header is encoded anew so that its checksum fits the bad setting.
                       // Patching the byte in place would stop at the checksum and never reach the
                       // check of the settings.
                       rec::Header header = sample_header();
                       header.settings.refresh_rate = 9;
                       const auto bytes = rec::encode_header(header);
                       std::copy(bytes.begin(), bytes.end(), b.begin());
                   },
                   "impossible settings in the header: slave address 51, refresh-rate code 9, "
                   "pattern 0"}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });
