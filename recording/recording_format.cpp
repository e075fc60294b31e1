/*
 * Converts headers and records between structs and fixed-size byte arrays whose fields sit at the
 * offsets below. Encoding writes the fields first and the CRC-32 of everything before it last, so
 * a field changed afterwards would break the checksum. A header is checked and decoded in one
 * call, which fills the caller's struct only when all tests pass. A record takes two steps:
 * record_is_intact() has to accept the bytes before decode_record() reads them, because the latter
 * checks nothing.
 */
#include "recording_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace calvendra::recording {
namespace {

// Byte offsets in the header.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kHeaderSizeAt = 10;
constexpr std::size_t kRecordSizeAt = 12;
constexpr std::size_t kStartTimeAt = 16;
constexpr std::size_t kSlaveAddressAt = 24;
constexpr std::size_t kRefreshRateAt = 25;
// One byte wide; byte 27 after it, like bytes 34 and 35 after the EEPROM status, belongs to no
// field. encode_header() leaves them zero, and the checksum covers them.
constexpr std::size_t kPatternAt = 26;
constexpr std::size_t kRefreshStatusAt = 28;
constexpr std::size_t kPatternStatusAt = 30;
constexpr std::size_t kEepromStatusAt = 32;
constexpr std::size_t kEepromAt = kHeaderSettingsBytes;
constexpr std::size_t kHeaderCrcAt = kHeaderBytes - 4;

// Byte offsets in a record.
constexpr std::size_t kSequenceAt = 4;
constexpr std::size_t kTimestampAt = 8;
constexpr std::size_t kStatusAt = 16;
constexpr std::size_t kFrameAt = kRecordFixedBytes;
constexpr std::size_t kRecordCrcAt = kRecordBytes - 4;

// Low byte first whatever the host's byte order: 0x1234 is stored as 0x34, 0x12. The value goes
// through the unsigned type so that a negative status shifts as a plain bit pattern: -8 in 32 bits
// becomes F8 FF FF FF.
template <typename T>
void put(std::uint8_t *at, T value) {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); i++) {
        at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

template <typename T>
T get(const std::uint8_t *at) {
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); i++) {
        // The byte is widened to U before the shift; as a promoted int it could not be shifted by
        // the 32 or more bits that a 64-bit field needs.
        bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(at[i]) << (8 * i)));
    }
    return static_cast<T>(bits);
}

template <std::size_t N>
void put_words(std::uint8_t *at, const std::array<std::uint16_t, N> &words) {
    for (std::size_t i = 0; i < N; i++) {
        put<std::uint16_t>(at + 2 * i, words[i]);
    }
}

template <std::size_t N>
void get_words(const std::uint8_t *at, std::array<std::uint16_t, N> &words) {
    for (std::size_t i = 0; i < N; i++) {
        words[i] = get<std::uint16_t>(at + 2 * i);
    }
}

HeaderCheck fault(HeaderError error, std::string message) {
    return {error, std::move(message)};
}

}  // namespace

// Zero is zlib's starting value for a fresh checksum. The size has to fit zlib's uInt; the calls
// in this file pass 1700 or 1688 bytes.
std::uint32_t crc32_of(const std::uint8_t *bytes, std::size_t size) {
    return static_cast<std::uint32_t>(::crc32(0L, bytes, static_cast<uInt>(size)));
}

HeaderBytes encode_header(const Header &header) {
    HeaderBytes bytes{};
    const CaptureSettings &s = header.settings;
    std::copy(kFileMagic.begin(), kFileMagic.end(), bytes.begin());
    put<std::uint16_t>(&bytes[kVersionAt], kFormatVersion);
    put<std::uint16_t>(&bytes[kHeaderSizeAt], kHeaderBytes);
    put<std::uint32_t>(&bytes[kRecordSizeAt], kRecordBytes);
    put<std::int64_t>(&bytes[kStartTimeAt], s.start_unix_ns);
    bytes[kSlaveAddressAt] = s.slave_address;
    bytes[kRefreshRateAt] = s.refresh_rate;
    bytes[kPatternAt] = static_cast<std::uint8_t>(s.pattern);
    put<std::int16_t>(&bytes[kRefreshStatusAt], s.refresh_rate_status);
    put<std::int16_t>(&bytes[kPatternStatusAt], s.pattern_status);
    put<std::int16_t>(&bytes[kEepromStatusAt], s.eeprom_status);
    put_words(&bytes[kEepromAt], header.eeprom);
    put<std::uint32_t>(&bytes[kHeaderCrcAt], crc32_of(bytes.data(), kHeaderCrcAt));
    return bytes;
}

HeaderCheck decode_header(const std::uint8_t *bytes, std::size_t size, Header &header) {
    if (size < kFileMagic.size()) {
        return fault(HeaderError::too_short,
                     "not a recording: the file is only " + std::to_string(size) + " bytes long");
    }
    if (!std::equal(kFileMagic.begin(), kFileMagic.end(), bytes)) {
        return fault(HeaderError::bad_magic,
                     "not a recording: the file does not start with the "
                     "recording signature");
    }
    // 12 + 4 = 16 bytes cover the version and both sizes, so these can be judged before the length
    // of the whole header is. A recording cut to 10 bytes ends here, as "10 of 1704".
    if (size < kRecordSizeAt + 4) {
        return fault(HeaderError::truncated, "header truncated: " + std::to_string(size) + " of " +
                                                 std::to_string(kHeaderBytes) + " bytes");
    }
    const auto version = get<std::uint16_t>(bytes + kVersionAt);
    // Tested before the sizes and the checksum, whose places and values belong to this version; a
    // file of another version is then named as such instead of as damaged.
    if (version != kFormatVersion) {
        return fault(HeaderError::bad_version, "unsupported format version " +
                                                   std::to_string(version) + " (this tool reads " +
                                                   std::to_string(kFormatVersion) + ")");
    }
    const auto header_size = get<std::uint16_t>(bytes + kHeaderSizeAt);
    const auto record_size = get<std::uint32_t>(bytes + kRecordSizeAt);
    if (header_size != kHeaderBytes || record_size != kRecordBytes) {
        return fault(HeaderError::bad_sizes,
                     "impossible sizes in the header: " + std::to_string(header_size) +
                         "-byte header and " + std::to_string(record_size) +
                         "-byte records (version 1 has " + std::to_string(kHeaderBytes) + " and " +
                         std::to_string(kRecordBytes) + ")");
    }
    if (size < kHeaderBytes) {
        return fault(HeaderError::truncated, "header truncated: " + std::to_string(size) + " of " +
                                                 std::to_string(kHeaderBytes) + " bytes");
    }
    if (get<std::uint32_t>(bytes + kHeaderCrcAt) != crc32_of(bytes, kHeaderCrcAt)) {
        return fault(HeaderError::bad_checksum,
                     "header checksum mismatch: the settings and EEPROM copy are damaged");
    }
    CaptureSettings s;
    s.start_unix_ns = get<std::int64_t>(bytes + kStartTimeAt);
    s.slave_address = bytes[kSlaveAddressAt];
    s.refresh_rate = bytes[kRefreshRateAt];
    const std::uint8_t pattern = bytes[kPatternAt];
    s.refresh_rate_status = get<std::int16_t>(bytes + kRefreshStatusAt);
    s.pattern_status = get<std::int16_t>(bytes + kPatternStatusAt);
    s.eeprom_status = get<std::int16_t>(bytes + kEepromStatusAt);
    // A matching checksum only shows that the bytes are as written, and encode_header() does not
    // check ranges. Addresses have 7 bits, rate codes run from 0 to 7, and the pattern must be 0
    // or 1 before the cast below makes it a Pattern.
    if (s.slave_address > 0x7F || s.refresh_rate > 7 || pattern > 1) {
        return fault(HeaderError::bad_settings,
                     "impossible settings in the header: slave address " +
                         std::to_string(s.slave_address) + ", refresh-rate code " +
                         std::to_string(s.refresh_rate) + ", pattern " + std::to_string(pattern));
    }
    s.pattern = static_cast<Pattern>(pattern);
    header.settings = s;
    get_words(bytes + kEepromAt, header.eeprom);
    return {};
}

// The fields leave no holes: 4 marker, 4 sequence, 8 timestamp, 4 status, 1668 frame and 4
// checksum bytes make 1692.
RecordBytes encode_record(const SubPageRecord &record) {
    RecordBytes bytes{};
    std::copy(kRecordMarker.begin(), kRecordMarker.end(), bytes.begin());
    put<std::uint32_t>(&bytes[kSequenceAt], record.sequence);
    put<std::uint64_t>(&bytes[kTimestampAt], record.timestamp_ns);
    put<std::int32_t>(&bytes[kStatusAt], record.status);
    put_words(&bytes[kFrameAt], record.frame);
    put<std::uint32_t>(&bytes[kRecordCrcAt], crc32_of(bytes.data(), kRecordCrcAt));
    return bytes;
}

// The marker goes first because it is cheap to compare: during the reader's byte-by-byte search
// the checksum over 1688 bytes is computed only where the four marker bytes match.
bool record_is_intact(const std::uint8_t *bytes) {
    return std::equal(kRecordMarker.begin(), kRecordMarker.end(), bytes) &&
           get<std::uint32_t>(bytes + kRecordCrcAt) == crc32_of(bytes, kRecordCrcAt);
}

SubPageRecord decode_record(const std::uint8_t *bytes) {
    SubPageRecord record;
    record.sequence = get<std::uint32_t>(bytes + kSequenceAt);
    record.timestamp_ns = get<std::uint64_t>(bytes + kTimestampAt);
    record.status = get<std::int32_t>(bytes + kStatusAt);
    get_words(bytes + kFrameAt, record.frame);
    return record;
}

}  // namespace calvendra::recording
