// Readings computed from a scene by inverting the sensor's physical model: the
// object radiation law, offsets with their ambient and supply dependence, gain,
// the compensation pixel, PTAT/Vbe and supply voltage, all in double and
// rounded to 16-bit ADC words at the current resolution.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "calvendra_sim/calibration.h"
#include "calvendra_sim/measurement_source.h"
#include "calvendra_sim/scene.h"

namespace calvendra::sim {

struct Environment {
    double ambient = 30.0;  // die temperature Ta, degrees Celsius
    double vdd = 3.3;       // supply voltage, volts
    double noise = 0.0;     // temporal noise, RMS ADC counts at the calibration's resolution
    std::uint64_t noise_seed = 1;
};

// Readings of pixels the EEPROM marks as deviating.
constexpr double kBrokenPixelReading = 1000.0;  // stuck, whatever the scene
constexpr double kOutlierGain = 1.5;            // signal too large by half
constexpr double kOutlierOffset = 150.0;        // and offset by this many counts

class PhysicsSource : public MeasurementSource {
  public:
    PhysicsSource(const Calibration &calibration, std::shared_ptr<const Scene> scene,
                  const Environment &environment);

    EepromImage eeprom() const override { return eeprom_; }
    Measurement measure(const MeasurementRequest &request) override;

    const PhysicalCalibration &physics() const { return physics_; }
    const Scene &scene() const { return *scene_; }
    const Environment &environment() const { return environment_; }

  private:
    // What a pixel's reading takes from the calibration and the environment
    // alone, worked out once: the die temperature and supply voltage are fixed
    // for the source's life. Each term is a sub-expression of the reading as
    // written out in full, so the readings are the same, bit for bit.
    struct PixelTerms {
        std::array<double, kPixels> offset;       // with its Ta and Vdd dependence
        std::array<double, kPixels> sensitivity;  // with its Ta dependence
        // The interleave correction, by reading pattern (0 where it matches
        // the calibration's).
        std::array<std::array<double, kPixels>, 2> pattern_correction;
        double range_correction[4];  // of the sensitivity, by temperature range
        double ambient_fourth;       // (Ta in kelvin)^4
    };
    PixelTerms pixel_terms() const;

    // Gain-corrected signal of one pixel (not a broken one) at an object
    // temperature; `shared` is the compensation pixel's share, the same for
    // every pixel of a measurement.
    double pixel_signal(int pixel, double object, bool chess, double shared) const;
    // What each pixel's last measurement left, for the object temperature it
    // had then (bit for bit): its signal, and its word without noise. Both
    // stay right while that temperature, the reading pattern and the
    // resolution do; most of a scene stands still.
    struct Remembered {
        int chess = -1, resolution = -1;  // of every entry; none yet
        std::array<bool, kPixels> valid{};
        std::array<std::uint64_t, kPixels> object_bits{};
        std::array<double, kPixels> signal{};
        std::array<std::uint16_t, kPixels> word{};
    };
    void remember_for(const MeasurementRequest &request);
    // True when pixel's entry was made for this object temperature; else
    // makes it anew (signal only: the caller sets the word).
    bool remembered(int pixel, double object, bool chess, double shared);
    double compensation_signal(int sub_page) const;
    double noise() { return environment_.noise > 0.0 ? noise_sample() : 0.0; }
    double noise_sample();

    Calibration calibration_;
    PhysicalCalibration physics_;
    EepromImage eeprom_;
    std::shared_ptr<const Scene> scene_;
    Environment environment_;
    std::uint64_t rng_state_;
    PixelTerms terms_;
    std::array<double, kPixels / 2> objects_;  // one measurement's scene temperatures
    Remembered remembered_;
};

}  // namespace calvendra::sim
