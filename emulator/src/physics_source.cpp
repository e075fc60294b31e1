#include "calvendra_sim/physics_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace calvendra::sim {
namespace {

constexpr double kKelvin = 273.15;
// The compensation pixels are blind; what they see is the sensor's housing,
// somewhat warmer than the die, which pixels pick up as a parasitic share.
constexpr double kHousingExcess = 20.0;
// PTAT reading at 25 degrees and its slope; Vbe follows from the calibration.
constexpr double kPtat25 = 1620.0;
constexpr double kPtatSlope = 5.5;
constexpr double kGainDrift = -3e-4;  // gain reading, relative change per degree

double fourth(double celsius) {
    const double k = celsius + kKelvin;
    return k * k * k * k;
}

// Rounds to an ADC word. The top code is the invalid marker, so a saturated
// reading stops one below it. Clamping first gives the same word (the bounds
// are integers and rounding is monotonic); within them, adding and taking away
// 1.5 * 2^52 rounds to the nearest integer, ties to even, as std::nearbyint
// does in the default rounding mode, without a library call per pixel.
std::uint16_t adc_word(double counts) {
    constexpr double kRoundingShift = 0x1.8p52;
    const double clamped = std::clamp(counts, -32768.0, 32766.0);
    const double rounded = (clamped + kRoundingShift) - kRoundingShift;
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(rounded));
}

int temperature_range(double to, const double *ct) {
    if (to < ct[1])
        return 0;
    if (to < ct[2])
        return 1;
    if (to < ct[3])
        return 2;
    return 3;
}

// The interleave correction's per-pixel sign: 0, -1 or +1 by column mod 4,
// mirrored in odd rows.
int conversion_pattern(int pixel) {
    static constexpr int kEvenRow[4] = {0, -1, 0, 1};
    const int sign = ((pixel / kColumns) & 1) ? -1 : 1;
    return kEvenRow[pixel % 4] * sign;
}

// Values that aux words nobody reads carry: plausible, fixed, never the marker.
std::uint16_t idle_aux_word(int k) {
    return static_cast<std::uint16_t>(0x00C0 + 0x0105 * k);
}

std::uint64_t splitmix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

PhysicsSource::PhysicsSource(const Calibration &calibration, std::shared_ptr<const Scene> scene,
                             const Environment &environment)
    : calibration_(calibration),
      physics_(physical_values(calibration)),
      eeprom_(encode_eeprom(calibration)),
      scene_(std::move(scene)),
      environment_(environment),
      rng_state_(environment.noise_seed),
      terms_(pixel_terms()) {}

PhysicsSource::PixelTerms PhysicsSource::pixel_terms() const {
    const PhysicalCalibration &f = physics_;
    const double ta = environment_.ambient, dv = environment_.vdd - 3.3;
    PixelTerms t{};
    for (int p = 0; p < kPixels; ++p) {
        t.offset[p] = f.offset[p] * (1.0 + f.kta[p] * (ta - 25.0)) * (1.0 + f.kv[p] * dv);
        t.sensitivity[p] = f.sensitivity[p] * (1.0 + f.ks_ta * (ta - 25.0));
        const int il = (p / kColumns) & 1;
        for (int chess = 0; chess < 2; ++chess) {
            t.pattern_correction[chess][p] =
                (chess != 0) != f.calibrated_in_chess
                    ? f.il_chess[2] * (2 * il - 1) - f.il_chess[1] * conversion_pattern(p)
                    : 0.0;  // x - 0.0 is x, bit for bit
        }
    }
    const double *ct = f.ct;
    t.range_correction[0] = 1.0 / (1.0 + f.ks_to[0] * 40.0);
    t.range_correction[1] = 1.0;
    t.range_correction[2] = 1.0 + f.ks_to[1] * ct[2];
    t.range_correction[3] = (1.0 + f.ks_to[1] * ct[2]) * (1.0 + f.ks_to[2] * (ct[3] - ct[2]));
    t.ambient_fourth = fourth(ta);
    return t;
}

double PhysicsSource::noise_sample() {
    // Box-Muller on a portable generator, so a seed means the same everywhere.
    const double u1 = (static_cast<double>(splitmix(rng_state_) >> 11) + 1.0) * 0x1p-53;
    const double u2 = static_cast<double>(splitmix(rng_state_) >> 11) * 0x1p-53;
    return environment_.noise * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

double PhysicsSource::compensation_signal(int sub_page) const {
    const double ta = environment_.ambient;
    return physics_.cp_alpha[sub_page] * (fourth(ta + kHousingExcess) - fourth(ta));
}

// Gain-corrected signal of one pixel, in counts at the calibration's
// resolution: the inverse of the library's compensation chain.
double PhysicsSource::pixel_signal(int p, double object, bool chess, double shared) const {
    const PhysicalCalibration &f = physics_;
    const int r = temperature_range(object, f.ct);
    const double alpha = terms_.sensitivity[p] * terms_.range_correction[r] *
                         (1.0 + f.ks_to[r] * (object - f.ct[r]));
    double signal = alpha * (fourth(object) - terms_.ambient_fourth);
    if (calibration_.outlier[p]) {
        signal = signal * kOutlierGain + kOutlierOffset;
    }
    const double reading = signal + shared + terms_.offset[p];
    return reading - terms_.pattern_correction[chess ? 1 : 0][p];
}

void PhysicsSource::remember_for(const MeasurementRequest &request) {
    Remembered &r = remembered_;
    if (r.chess != static_cast<int>(request.chess) || r.resolution != request.resolution) {
        r.chess = request.chess;
        r.resolution = request.resolution;
        r.valid.fill(false);
    }
}

bool PhysicsSource::remembered(int p, double object, bool chess, double shared) {
    std::uint64_t bits;
    std::memcpy(&bits, &object, sizeof bits);
    Remembered &r = remembered_;
    if (r.valid[p] && r.object_bits[p] == bits) {
        return true;
    }
    r.valid[p] = true;
    r.object_bits[p] = bits;
    r.signal[p] =
        calibration_.broken[p] ? kBrokenPixelReading : pixel_signal(p, object, chess, shared);
    return false;
}

Measurement PhysicsSource::measure(const MeasurementRequest &request) {
    const PhysicalCalibration &f = physics_;
    const double t = to_seconds(request.time);
    const double ta = environment_.ambient, dv = environment_.vdd - 3.3;
    // Every ADC reading scales with the resolution; the gain reading with it,
    // so gain-corrected pixel signals do not depend on it.
    const double scale = std::ldexp(1.0, request.resolution - f.resolution_ee);
    const double gain_ee = f.gain_ee * (1.0 + kGainDrift * (ta - 25.0));
    const std::uint16_t gain_word = adc_word(gain_ee * scale);
    const double to_raw = static_cast<std::int16_t>(gain_word) / f.gain_ee;

    Measurement m{};
    m.sub_page = request.sub_page;
    const SubPagePixels &pixels = sub_page_pixels(request.sub_page, request.chess);
    scene_->temperatures(pixels.data(), static_cast<int>(pixels.size()), t, objects_.data());
    const double shared = f.tgc * compensation_signal(request.sub_page);
    remember_for(request);
    Remembered &r = remembered_;
    if (environment_.noise > 0.0) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const int p = pixels[i];
            remembered(p, objects_[i], request.chess, shared);
            m.pixels[p] = adc_word(r.signal[p] * to_raw + noise_sample() * scale);
        }
    } else {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const int p = pixels[i];
            if (!remembered(p, objects_[i], request.chess, shared)) {
                r.word[p] = adc_word(r.signal[p] * to_raw + 0.0 * scale);  // noise() is 0
            }
            m.pixels[p] = r.word[p];
        }
    }

    for (int k = 0; k < kAuxWords; ++k) {
        m.aux[k] = idle_aux_word(k);
    }
    for (int sp = 0; sp < 2; ++sp) {
        double cp_offset = f.cp_offset[sp];
        if (sp == 1 && request.chess != f.calibrated_in_chess) {
            cp_offset += f.il_chess[0];
        }
        const double reading = cp_offset * (1.0 + f.cp_kta * (ta - 25.0)) * (1.0 + f.cp_kv * dv) +
                               compensation_signal(sp);
        m.aux[sp == 0 ? 8 : 40] = adc_word(reading * to_raw + noise() * scale);
    }
    m.aux[10] = gain_word;
    m.aux[42] = adc_word((dv * f.kvdd + f.vdd25) * scale);
    const double ptat = std::nearbyint(kPtat25 + kPtatSlope * (ta - 25.0));
    const double vptat = ((ta - 25.0) * f.kt_ptat + f.vptat25) * (1.0 + f.kv_ptat * dv);
    m.aux[32] = adc_word(ptat);
    m.aux[0] = adc_word(ptat * 262144.0 / vptat - ptat * f.alpha_ptat);
    return m;
}

}  // namespace calvendra::sim
