// Where the simulated sensor's readings come from. The device model owns the
// registers, timing and faults; a source supplies the EEPROM image and, for
// each measurement, the RAM contents of one sub-page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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

// A measurement that came from a sensor elsewhere (the service's sub-pages):
// the whole RAM as read there, and control register 1 as it was set there.
struct Arrival {
    Measurement measurement;  // all 768 pixel words are the sensor's
    std::uint16_t control1;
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

    // A fed source is not timed by the device's clock: its measurements arrive
    // from outside, and the device takes the newest when its status register
    // is read, so a frame read never mixes two of them.
    virtual bool fed() const { return false; }
    // False while nobody can deliver (the service is gone): the device then
    // refuses every transfer, as an unplugged sensor does.
    virtual bool answering() const { return true; }
    // The measurement that arrived since the last call, once; nullopt if none.
    virtual std::optional<Arrival> arrival() { return std::nullopt; }
    // A new EEPROM image once per change (a new calibration source), else nullopt.
    virtual std::optional<EepromImage> new_eeprom() { return std::nullopt; }
    // Blocks until a measurement has arrived that arrival() has not given, or
    // `limit` has passed. Called without the device's lock.
    virtual void wait_for_arrival(Nanoseconds /*limit*/) {}
};

}  // namespace calvendra::sim
