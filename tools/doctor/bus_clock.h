// The bus clock: the rate set in the device tree (as sysfs and the device
// tree show it), the rate a timed read achieves, and what that allows at
// refresh-rate code 7.
#ifndef CALVENDRA_TOOLS_DOCTOR_BUS_CLOCK_H
#define CALVENDRA_TOOLS_DOCTOR_BUS_CLOCK_H

#include <cstdint>
#include <optional>
#include <string>

#include "doctor/bus_device.h"
#include "doctor/report.h"
#include "doctor/system_tree.h"

namespace calvendra::doctor {

// Bits on the wire for a register read of `words` words: the address write
// and the read, each a (repeated) start and address byte with its ACK, nine
// clocks per byte, one stop.
constexpr std::uint32_t read_bits(std::uint32_t words) {
    return (1 + 9 + 2 * 9) + (1 + 9 + 2 * 9 * words) + 1;
}
// One sub-page: a status poll, the clearing write, the pixel, auxiliary and
// control-register reads.
constexpr std::uint32_t kSubPageBits =
    read_bits(1) + (1 + 9 + 4 * 9 + 1) + read_bits(768) + read_bits(64) + read_bits(1);

// A device-tree cell: exactly four bytes, most significant first.
std::optional<std::uint32_t> big_endian_cell(const std::string &bytes);

struct ClockFacts {
    std::optional<std::uint32_t> configured_hz;
    std::string source;                      // where configured_hz came from
    std::optional<double> measured_hz;       // from timed EEPROM reads
    std::string config_file;                 // config.txt of the board, if any
    std::optional<std::uint32_t> config_hz;  // its i2c_arm_baudrate
};

// The configured clock of bus 1 and what config.txt asks for.
ClockFacts read_clock(const SystemTree &tree);
// Times two EEPROM reads on an open device; the faster gives the clock.
std::optional<double> measure_clock(BusDevice &bus);

// Sub-pages a second a clock allows.
double sub_pages_allowed(double hz);

Check bus_clock_check(const ClockFacts &facts, int refresh_code);

}  // namespace calvendra::doctor

#endif
