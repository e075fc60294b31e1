// The sensor as seen over I2C at address 0x33: status register, control
// register 1, RAM, EEPROM and the general-reset target. All state sits in one
// register file reset from a table of power-up values; one entry point per bus
// transfer checks the messages' shape and refuses malformed ones with -EIO.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calvendra_sim/bus.h"
#include "calvendra_sim/calibration.h"
#include "calvendra_sim/clock.h"
#include "calvendra_sim/measurement_source.h"

namespace calvendra::sim {

constexpr std::uint8_t kSlaveAddress = 0x33;

enum : std::uint16_t {
    kGeneralResetAddress = 0x0006,
    kPixelRamAddress = 0x0400,
    kAuxRamAddress = 0x0700,
    kEepromAddress = 0x2400,
    kStatusAddress = 0x8000,
    kControl1Address = 0x800D,
    kI2cConfigAddress = 0x800F,
};

// Status register bits.
enum : std::uint16_t {
    kStatusSubPageMask = 0x0001,
    kStatusDataReady = 0x0008,
    kStatusOverwriteEnable = 0x0010,
    kStatusStartMeasurement = 0x0020,
};

// Control register 1 fields.
enum : std::uint16_t {
    kRefreshShift = 7,
    kRefreshMask = 0x0380,
    kResolutionShift = 10,
    kResolutionMask = 0x0C00,
    kChessBit = 0x1000,
    kTriggerBit = 0x8000,
};

constexpr std::uint16_t kControl1PowerUp = 0x1901;  // code 2, 18-bit, chess

// Faults the device can be told to show.
struct Faults {
    bool absent = false;  // nobody answers: every transfer is refused
    // The bus is there but nothing acknowledges the address from this time on:
    // transfers fail as the kernel fails them, with EREMOTEIO.
    std::optional<Nanoseconds> no_ack_from;
    // Refused transfers: every Nth of those that match the address (if set) and
    // start at or after the time (if set). 0 refuses nothing.
    unsigned refuse_every = 0;
    std::optional<std::uint16_t> refuse_address;
    std::optional<Nanoseconds> refuse_from;
    // Every Nth measurement carries 0x7FFF in a tested pixel word (column 0 of
    // the sub-page's first row) or in a tested auxiliary word (the gain, 10).
    unsigned invalid_pixel_every = 0;
    unsigned invalid_aux_every = 0;
    // No measurement completes in [stall_from, stall_from + stall_for): the
    // data-ready flag stays low meanwhile.
    Nanoseconds stall_from = 0;
    Nanoseconds stall_for = 0;
    bool eeprom_zeros = false;  // the EEPROM reads all zeros
};

struct DeviceCounters {
    std::uint64_t transfers = 0;
    std::uint64_t refused = 0;
    std::uint64_t malformed = 0;
    std::uint64_t measurements = 0;  // sub-pages produced
    std::uint64_t pixel_reads = 0;   // reads that took the whole pixel RAM
    std::uint64_t bus_bits = 0;      // bits of accepted transfers
};

using Logger = std::function<void(const std::string &)>;
// Writes "calvendra-sim: <message>" on standard error.
void log_to_stderr(const std::string &message);

class DeviceModel {
  public:
    DeviceModel(std::shared_ptr<MeasurementSource> source,
                std::uint16_t control1_power_up = kControl1PowerUp, Faults faults = {},
                Logger logger = log_to_stderr);

    // Power-up: registers from the table, RAM cleared, the first measurement
    // one period after `now`.
    void reset(Nanoseconds now);
    // One I2C_RDWR transfer at time `now`: 0, or -EIO when refused.
    int transfer(const BusMessage *messages, std::size_t count, Nanoseconds now);
    // Takes the measurements due by `now`.
    void advance(Nanoseconds now);

    Nanoseconds next_measurement() const { return regs_.next_measurement; }
    // The word a read at this address would give now, without side effects;
    // nullopt where nothing is readable.
    std::optional<std::uint16_t> peek(std::uint16_t address) const;
    const DeviceCounters &counters() const { return counters_; }
    const Faults &faults() const { return faults_; }
    void set_faults(const Faults &faults) { faults_ = faults; }
    MeasurementSource &source() { return *source_; }

  private:
    struct RegisterFile {
        std::uint16_t status;
        std::uint16_t control1;
        std::uint16_t i2c_config;
        std::array<std::uint16_t, kPixels> pixels;
        std::array<std::uint16_t, kAuxWords> aux;
        EepromImage eeprom;
        std::uint64_t measurement_index;
        int next_sub_page;
        Nanoseconds next_measurement;
    };

    bool refused_by_fault(const BusMessage *messages, std::size_t count, Nanoseconds now);
    int malformed(const std::string &why);
    int read(std::uint16_t address, std::uint8_t *out, std::size_t words);
    void write(std::uint16_t address, std::uint16_t value, Nanoseconds now);
    void write_status(std::uint16_t value);
    void write_control1(std::uint16_t value, Nanoseconds now);
    void measure(Nanoseconds at);
    void take_arrival();
    void complete(int sub_page);
    Nanoseconds period() const;
    bool stalled(Nanoseconds t) const;

    std::shared_ptr<MeasurementSource> source_;
    std::uint16_t control1_power_up_;
    Faults faults_;
    Logger log_;
    RegisterFile regs_{};
    std::uint64_t matching_transfers_ = 0;
    DeviceCounters counters_;
};

}  // namespace calvendra::sim
