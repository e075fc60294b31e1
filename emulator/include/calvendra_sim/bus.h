// One I2C message as the Linux i2c-dev interface carries it, and the time a
// transfer takes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calvendra_sim/clock.h"

namespace calvendra::sim {

// Same values as Linux's I2C_M_* flags.
enum : std::uint16_t {
    kMessageRead = 0x0001,
    kMessageTenBit = 0x0010,
    kMessageNoStart = 0x4000,
};

struct BusMessage {
    std::uint16_t addr;
    std::uint16_t flags;
    std::uint16_t len;
    std::uint8_t *buf;
};

// Bits on the wire: per message a (repeated) start and the address byte with
// its ACK, nine clocks per data byte (eight bits and the ACK), one stop. A read
// after a write always needs a repeated start and the read address on a real
// bus, so a no-start flag does not make the transfer shorter.
// Inline: every transfer counts its bits.
inline std::uint64_t transfer_bits(const BusMessage *messages, std::size_t count) {
    std::uint64_t bits = 1;  // stop
    for (std::size_t i = 0; i < count; ++i) {
        bits += 1 + 9;  // (repeated) start, address byte and ACK
        bits += 9ull * messages[i].len;
    }
    return bits;
}

// Time the transfer occupies a bus clocked at bus_hz; 0 Hz means instantaneous.
Nanoseconds transfer_duration(const BusMessage *messages, std::size_t count, std::uint32_t bus_hz);

}  // namespace calvendra::sim
