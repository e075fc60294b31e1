// On-disk layout of a sensor recording: one header with the calibration EEPROM
// and the capture settings, then one fixed-size record per sub-page. All
// integers are little-endian; every header and record carries a CRC-32.
#ifndef CALVENDRA_TOOLS_RECORDING_FORMAT_H
#define CALVENDRA_TOOLS_RECORDING_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "grid/grid.h"

namespace calvendra::recording {

constexpr int kEepromWords = grid::kEepromWords;
constexpr int kFrameWords = grid::kFrameWords;

constexpr std::uint16_t kFormatVersion = 1;
// Starts with a byte above 0x7F and carries CR LF and ^Z, so text-mode
// transfers and truncating editors are caught at once.
constexpr std::array<std::uint8_t, 8> kFileMagic = {0x89, 'C', 'V', 'R', 'E', 'C', '\r', '\n'};
// Each record starts with this marker; the reader looks for it to resynchronise.
constexpr std::array<std::uint8_t, 4> kRecordMarker = {'S', 'P', 'G', 0xA5};

constexpr std::size_t kHeaderSettingsBytes = 36;
constexpr std::size_t kHeaderBytes = kHeaderSettingsBytes + 2 * kEepromWords + 4;  // 1704
constexpr std::size_t kRecordFixedBytes = 20;
constexpr std::size_t kRecordBytes = kRecordFixedBytes + 2 * kFrameWords + 4;  // 1692

enum class Pattern : std::uint8_t { interleaved = 0, chess = 1 };

// How the sensor was set up, and what each start-up call returned.
struct CaptureSettings {
    std::uint8_t slave_address = 0x33;
    std::uint8_t refresh_rate = 7;
    Pattern pattern = Pattern::chess;
    std::int16_t refresh_rate_status = 0;
    std::int16_t pattern_status = 0;
    std::int16_t eeprom_status = 0;
    // Wall-clock start of the capture, nanoseconds since 1970 (UTC).
    std::int64_t start_unix_ns = 0;
};

struct Header {
    CaptureSettings settings;
    std::array<std::uint16_t, kEepromWords> eeprom{};
};

// One call of the frame read: the record it left and what it returned.
struct SubPageRecord {
    std::uint32_t sequence = 0;
    // Monotonic time since the start of the capture at which the call returned.
    std::uint64_t timestamp_ns = 0;
    std::int32_t status = 0;
    std::array<std::uint16_t, kFrameWords> frame{};
};

using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;
using RecordBytes = std::array<std::uint8_t, kRecordBytes>;

HeaderBytes encode_header(const Header &header);
RecordBytes encode_record(const SubPageRecord &record);

enum class HeaderError {
    none,
    too_short,
    bad_magic,
    bad_version,
    bad_sizes,
    truncated,
    bad_checksum,
    bad_settings,
};

struct HeaderCheck {
    HeaderError error = HeaderError::none;
    // For the user: what is wrong, with the values found.
    std::string message;
};

// Checks and decodes a header from the first `size` bytes of a file. Reads no
// further than `size`; stops at the first fault.
HeaderCheck decode_header(const std::uint8_t *bytes, std::size_t size, Header &header);

// Whether kRecordBytes bytes at `bytes` hold a record with an intact checksum.
bool record_is_intact(const std::uint8_t *bytes);
// Decodes a record that record_is_intact() accepted.
SubPageRecord decode_record(const std::uint8_t *bytes);

std::uint32_t crc32_of(const std::uint8_t *bytes, std::size_t size);

}  // namespace calvendra::recording

#endif
