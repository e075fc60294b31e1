// Where the simulated sensor's readings come from. The device model owns the
// registers, timing and faults; a source supplies the EEPROM image and, for
// each measurement, the RAM contents of one sub-page.
#pragma once

#include <array>
#include <cstdint>

#include "calvendra_sim/calibration.h"
#include "calvendra_sim/clock.h"

namespace calvendra::sim {

struct MeasurementRequest {
    Nanoseconds time;     // when the measurement completes, since power-up
    std::uint64_t index;  // measurements taken since power-up, from 0
    int sub_page;         // the sub-page the device measures next
    int resolution;       // resolution code of control register 1 (0-3)
    bool chess;           // reading pattern of control register 1
    int refresh_code;     // refresh-rate code of control register 1 (0-7)
};

struct Measurement {
    int sub_page;  // the sub-page these readings belong to (usually the request's)
    std::array<std::uint16_t, kPixels> pixels;  // RAM 0x0400..; only the sub-page's are used
    std::array<std::uint16_t, kAuxWords> aux;   // RAM 0x0700..
};

class MeasurementSource {
  public:
    virtual ~MeasurementSource() = default;
    // The 832 words the device answers at 0x2400.
    virtual EepromImage eeprom() const = 0;
    // The readings of the measurement described by the request.
    virtual Measurement measure(const MeasurementRequest &request) = 0;
    // Time from one measurement to the next at a refresh-rate code; the sensor
    // measures one sub-page every 2 s / 2^code.
    virtual Nanoseconds period(int refresh_code) const {
        return 2 * kNanosecondsPerSecond >> refresh_code;
    }
};

}  // namespace calvendra::sim
