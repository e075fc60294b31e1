#include "calvendra_sim/device_model.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace calvendra::sim {
namespace {

constexpr std::size_t kMaxReadWords = kEepromWords;

struct PowerUpValue {
    std::uint16_t address;
    std::uint16_t value;
};

// Registers at power-up; control register 1 comes from the device's options.
constexpr PowerUpValue kPowerUpTable[] = {
    {kStatusAddress, 0x0000},
    {kI2cConfigAddress, 0x0000},
};

constexpr std::uint16_t kI2cConfigWritable = 0x0007;

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
    return text;
}

std::uint16_t register_address(const BusMessage &m) {
    return static_cast<std::uint16_t>(m.buf[0] << 8 | m.buf[1]);
}

}  // namespace

void log_to_stderr(const std::string &message) {
    std::fprintf(stderr, "calvendra-sim: %s\n", message.c_str());
}

DeviceModel::DeviceModel(std::shared_ptr<MeasurementSource> source, std::uint16_t control1_power_up,
                         Faults faults, Logger logger)
    : source_(std::move(source)),
      control1_power_up_(control1_power_up),
      faults_(std::move(faults)),
      log_(std::move(logger)) {
    reset(0);
}

void DeviceModel::reset(Nanoseconds now) {
    regs_ = RegisterFile{};
    for (const PowerUpValue &entry : kPowerUpTable) {
        if (entry.address == kStatusAddress)
            regs_.status = entry.value;
        if (entry.address == kI2cConfigAddress)
            regs_.i2c_config = entry.value;
    }
    regs_.control1 = control1_power_up_ & ~kTriggerBit;
    regs_.eeprom = source_->eeprom();
    regs_.next_measurement = now + period();
    matching_transfers_ = 0;
    counters_ = DeviceCounters{};
}

Nanoseconds DeviceModel::period() const {
    return source_->period((regs_.control1 & kRefreshMask) >> kRefreshShift);
}

bool DeviceModel::stalled(Nanoseconds t) const {
    return faults_.stall_for > 0 && t >= faults_.stall_from &&
           t < faults_.stall_from + faults_.stall_for;
}

void DeviceModel::advance(Nanoseconds now) {
    if (source_->fed()) {
        return;  // its measurements arrive, the clock takes none
    }
    const Nanoseconds step = period();
    while (regs_.next_measurement <= now) {
        // Only the last two measurements (one per sub-page) can still be seen,
        // so a long jump of the clock skips the rest, keeping the alternation.
        const Nanoseconds behind = (now - regs_.next_measurement) / step;
        if (behind > 2) {
            const Nanoseconds skipped = behind - 2;
            regs_.next_measurement += skipped * step;
            regs_.next_sub_page ^= static_cast<int>(skipped & 1);
            regs_.measurement_index += static_cast<std::uint64_t>(skipped);
            counters_.measurements += static_cast<std::uint64_t>(skipped);
        }
        measure(regs_.next_measurement);
        regs_.next_measurement += step;
    }
}

void DeviceModel::measure(Nanoseconds at) {
    if (stalled(at)) {
        return;
    }
    const std::uint16_t control = regs_.control1;
    const MeasurementRequest request{at,
                                     regs_.measurement_index,
                                     regs_.next_sub_page,
                                     (control & kResolutionMask) >> kResolutionShift,
                                     (control & kChessBit) != 0,
                                     (control & kRefreshMask) >> kRefreshShift};
    const Measurement m = source_->measure(request);
    const int sub_page = m.sub_page & 1;
    // Only the measured sub-page's pixels change; the others keep their readings.
    for (const std::uint16_t p : sub_page_pixels(sub_page, request.chess)) {
        regs_.pixels[p] = m.pixels[p];
    }
    regs_.aux = m.aux;
    complete(sub_page);
}

// A fed source's measurement replaces the whole RAM and control register 1, so
// the frame read next holds exactly the words the sensor elsewhere gave.
void DeviceModel::take_arrival() {
    const std::optional<Arrival> arrival = source_->arrival();
    if (!arrival) {
        return;
    }
    regs_.pixels = arrival->measurement.pixels;
    regs_.aux = arrival->measurement.aux;
    regs_.control1 = arrival->control1 & ~kTriggerBit;
    complete(arrival->measurement.sub_page & 1);
}

// The faults that mark words invalid, then the status register's sub-page bit
// and data-ready flag.
void DeviceModel::complete(int sub_page) {
    const std::uint64_t n = ++regs_.measurement_index;
    if (faults_.invalid_pixel_every && n % faults_.invalid_pixel_every == 0) {
        regs_.pixels[kColumns * sub_page] = 0x7FFF;  // column 0 of the sub-page's first row
    }
    if (faults_.invalid_aux_every && n % faults_.invalid_aux_every == 0) {
        regs_.aux[10] = 0x7FFF;
    }
    regs_.status = static_cast<std::uint16_t>((regs_.status & ~kStatusSubPageMask) | sub_page |
                                              kStatusDataReady);
    regs_.next_sub_page = sub_page ^ 1;
    ++counters_.measurements;
}

std::optional<std::uint16_t> DeviceModel::peek(std::uint16_t address) const {
    if (address >= kPixelRamAddress && address < kPixelRamAddress + kPixels) {
        return regs_.pixels[address - kPixelRamAddress];
    }
    if (address >= kAuxRamAddress && address < kAuxRamAddress + kAuxWords) {
        return regs_.aux[address - kAuxRamAddress];
    }
    if (address >= kEepromAddress && address < kEepromAddress + kEepromWords) {
        return faults_.eeprom_zeros ? 0 : regs_.eeprom[address - kEepromAddress];
    }
    switch (address) {
        case kStatusAddress:
            return regs_.status;
        case kControl1Address:
            return regs_.control1;
        case kI2cConfigAddress:
            return regs_.i2c_config;
        default:
            return std::nullopt;
    }
}

int DeviceModel::malformed(const std::string &why) {
    ++counters_.malformed;
    log_("refused transfer: " + why);
    return -EIO;
}

bool DeviceModel::refused_by_fault(const BusMessage *messages, std::size_t, Nanoseconds now) {
    if (faults_.refuse_every == 0)
        return false;
    if (faults_.refuse_from && now < *faults_.refuse_from)
        return false;
    if (faults_.refuse_address && register_address(messages[0]) != *faults_.refuse_address) {
        return false;
    }
    return ++matching_transfers_ % faults_.refuse_every == 0;
}

int DeviceModel::transfer(const BusMessage *messages, std::size_t count, Nanoseconds now) {
    advance(now);
    ++counters_.transfers;
    if (faults_.absent || !source_->answering()) {
        ++counters_.refused;
        return -EIO;
    }
    if (faults_.no_ack_from && now >= *faults_.no_ack_from) {
        ++counters_.refused;
        return -EREMOTEIO;
    }
    if (auto eeprom = source_->new_eeprom()) {
        regs_.eeprom = *eeprom;
    }
    if (messages == nullptr || count == 0 || count > 2) {
        return malformed(std::to_string(count) + " messages; a write takes one, a read two");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const BusMessage &m = messages[i];
        if (m.addr != kSlaveAddress) {
            return malformed("no device at address " + hex(m.addr));
        }
        if (m.flags & ~(kMessageRead | kMessageNoStart)) {
            return malformed("unsupported message flags " + hex(m.flags));
        }
        if (m.len > 0 && m.buf == nullptr) {
            return malformed("message without a buffer");
        }
    }
    const BusMessage &first = messages[0];
    if ((first.flags & kMessageRead) || first.len != (count == 1 ? 4 : 2)) {
        return malformed(count == 1 ? "a write must carry a register address and one word"
                                    : "a read must start with a 2-byte register address");
    }
    if (count == 2) {
        const BusMessage &second = messages[1];
        if (!(second.flags & kMessageRead) || second.len == 0 || second.len % 2 ||
            second.len / 2 > kMaxReadWords) {
            return malformed("read of " + std::to_string(second.len) + " bytes at " +
                             hex(register_address(first)));
        }
    }
    if (refused_by_fault(messages, count, now)) {
        ++counters_.refused;
        return -EIO;
    }
    const std::uint16_t address = register_address(first);
    if (count == 2 && address == kStatusAddress) {
        take_arrival();
    }
    if (count == 2) {
        const int result = read(address, messages[1].buf, messages[1].len / 2);
        if (result != 0)
            return result;
    } else {
        write(address, static_cast<std::uint16_t>(first.buf[2] << 8 | first.buf[3]), now);
    }
    counters_.bus_bits += transfer_bits(messages, count);
    return 0;
}

namespace {

// The words of [address, address + count) when they all lie in `block`, which
// starts at `start`; null otherwise.
const std::uint16_t *inside(const std::uint16_t *block, std::size_t size, unsigned start,
                            unsigned address, std::size_t count) {
    return address >= start && address + count <= start + size ? block + (address - start)
                                                               : nullptr;
}

}  // namespace

int DeviceModel::read(std::uint16_t address, std::uint8_t *out, std::size_t words) {
    if (address == kStatusAddress && words == 1) {  // the polls, most transfers by far
        out[0] = static_cast<std::uint8_t>(regs_.status >> 8);
        out[1] = static_cast<std::uint8_t>(regs_.status & 0xFF);
        return 0;
    }
    // The frame's reads (all of pixel RAM, then the auxiliary words) straight
    // from their block: the same bytes as word by word, without a look-up each.
    const std::uint16_t *block =
        inside(regs_.pixels.data(), kPixels, kPixelRamAddress, address, words);
    if (block == nullptr) {
        block = inside(regs_.aux.data(), kAuxWords, kAuxRamAddress, address, words);
    }
    if (block != nullptr) {
        for (std::size_t i = 0; i < words; ++i) {
            out[2 * i] = static_cast<std::uint8_t>(block[i] >> 8);
            out[2 * i + 1] = static_cast<std::uint8_t>(block[i] & 0xFF);
        }
        if (address == kPixelRamAddress && words >= kPixels) {
            ++counters_.pixel_reads;
        }
        return 0;
    }
    // Registers and the EEPROM word by word, in one pass: what a refused read
    // left in the buffer is undefined, as on the bus.
    for (std::size_t i = 0; i < words; ++i) {
        const std::optional<std::uint16_t> word = peek(static_cast<std::uint16_t>(address + i));
        if (!word) {
            return malformed("read of " + std::to_string(words) + " words at " + hex(address) +
                             " reaches " + hex(static_cast<unsigned>(address + i)) +
                             ", which is not readable");
        }
        out[2 * i] = static_cast<std::uint8_t>(*word >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(*word & 0xFF);
    }
    if (address == kPixelRamAddress && words >= kPixels) {
        ++counters_.pixel_reads;
    }
    return 0;
}

void DeviceModel::write(std::uint16_t address, std::uint16_t value, Nanoseconds now) {
    switch (address) {
        case kStatusAddress:
            write_status(value);
            return;
        case kControl1Address:
            write_control1(value, now);
            return;
        case kI2cConfigAddress:
            regs_.i2c_config = value & kI2cConfigWritable;
            return;
        case kGeneralResetAddress:
            return;  // acknowledged; the measurement state is kept
        default:
            log_("write of " + hex(value) + " to " + hex(address) +
                 " ignored: not a writable register");
    }
}

void DeviceModel::write_status(std::uint16_t value) {
    // The sub-page bits are read-only; data-ready can be cleared but not set;
    // overwrite-enable is kept; start-measurement only acts in step mode,
    // which this device does not offer.
    std::uint16_t status = regs_.status;
    if (!(value & kStatusDataReady))
        status &= ~kStatusDataReady;
    status = static_cast<std::uint16_t>((status & ~kStatusOverwriteEnable) |
                                        (value & kStatusOverwriteEnable));
    regs_.status = status;
}

void DeviceModel::write_control1(std::uint16_t value, Nanoseconds now) {
    const std::uint16_t old = regs_.control1;
    regs_.control1 = value & ~kTriggerBit;
    // A trigger starts a measurement at once (clearing the bit as it does);
    // a new refresh rate restarts the measurement cycle.
    if ((value & kTriggerBit) || ((old ^ value) & kRefreshMask)) {
        regs_.next_measurement = now + period();
    }
}

}  // namespace calvendra::sim
