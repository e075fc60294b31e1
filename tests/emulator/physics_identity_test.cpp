// The physics source's shortcuts (per-pixel terms worked out once, scenes
// evaluated in bulk, readings kept while a pixel's scene stands still) against
// the readings written out in full, pixel by pixel, as the physics defines
// them: the same words, bit for bit, over scenes, environments, calibrations,
// resolutions, patterns and runs of measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "calvendra_sim/physics_source.h"

namespace calvendra::sim {
namespace {

// The physics in full, evaluated for every pixel of every measurement.
class FullPhysics {
  public:
    // The generator starts at the environment's seed, so measurements must run in the same order
    // here as on the source being compared.
    FullPhysics(const Calibration &c, std::shared_ptr<const Scene> scene, const Environment &env)
        : c_(c),
          f_(physical_values(c)),
          scene_(std::move(scene)),
          env_(env),
          rng_(env.noise_seed) {}

    // Noise is drawn in a fixed order: the sub-page's pixels by rising number, broken ones
    // included, then aux word 8 and aux word 40. With noise on, one draw more or less would change
    // the readings after it. Pixels of the other sub-page stay zero and draw nothing.
    Measurement measure(const MeasurementRequest &request) {
        const double t = to_seconds(request.time);
        const double ta = env_.ambient, dv = env_.vdd - 3.3;
        // One step of resolution is a factor of two. Calibrated at 2, a request for 3 doubles the
        // counts and a request for 0 quarters them.
        const double scale = std::ldexp(1.0, request.resolution - f_.resolution_ee);
        // The gain falls by 0.03 % per degree above 25: at 47.25 the factor is 1 - 0.0003 * 22.25
        // = 0.993325.
        const double gain_ee = f_.gain_ee * (1.0 + -3e-4 * (ta - 25.0));
        const std::uint16_t gain_word = adc_word(gain_ee * scale);
        // Uses the gain word after rounding, so its rounding error carries into the other readings
        // as well. The resolution is already inside this factor; noise bypasses it and is
        // therefore multiplied by scale on its own.
        const double to_raw = static_cast<std::int16_t>(gain_word) / f_.gain_ee;
        Measurement m{};
        const double compensation = compensation_signal(request.sub_page);
        for (int p = 0; p < kPixels; ++p) {
            if (!in_sub_page(p, request.sub_page, request.chess))
                continue;
            const double object = scene_->temperature(p / kColumns, p % kColumns, t);
            m.pixels[p] =
                adc_word(pixel_signal(p, object, request, compensation) * to_raw + noise() * scale);
        }
        // Both compensation words are filled whichever sub-page is measured. The second takes an
        // extra offset when the pattern differs from the one calibrated in.
        for (int sp = 0; sp < 2; ++sp) {
            double cp_offset = f_.cp_offset[sp];
            if (sp == 1 && request.chess != f_.calibrated_in_chess)
                cp_offset += f_.il_chess[0];
            const double reading =
                cp_offset * (1.0 + f_.cp_kta * (ta - 25.0)) * (1.0 + f_.cp_kv * dv) +
                compensation_signal(sp);
            m.aux[sp == 0 ? 8 : 40] = adc_word(reading * to_raw + noise() * scale);
        }
        m.aux[10] = gain_word;
        return m;
    }

  private:
    // Kelvin to the fourth power by plain products; another way of computing it may round
    // differently and break the bit-for-bit comparison.
    static double fourth(double celsius) {
        const double k = celsius + 273.15;
        return k * k * k * k;
    }
    static std::uint16_t adc_word(double counts) {
        // The upper limit is 32766, so the word 0x7FFF cannot come out: 40000 counts give 0x7FFE,
        // and -3 gives 0xFFFD.
        const double clamped = std::clamp(std::nearbyint(counts), -32768.0, 32766.0);
        return static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped));
    }
    static int conversion_pattern(int pixel) {
        // Even columns give 0, and odd rows flip the sign: pixel 1 gives -1, pixel 3 gives 1, and
        // pixel 33, just below pixel 1, gives 1.
        static constexpr int kEvenRow[4] = {0, -1, 0, 1};
        return kEvenRow[pixel % 4] * (((pixel / kColumns) & 1) ? -1 : 1);
    }
    // Depends on the die temperature alone, as if the compensation pixel faced a body 20 degrees
    // warmer; the scene has no part in it.
    double compensation_signal(int sub_page) const {
        const double ta = env_.ambient;
        return f_.cp_alpha[sub_page] * (fourth(ta + 20.0) - fourth(ta));
    }
    double pixel_signal(int p, double object, const MeasurementRequest &request,
                        double compensation) const {
        const double ta = env_.ambient, dv = env_.vdd - 3.3;
        const double offset =
            f_.offset[p] * (1.0 + f_.kta[p] * (ta - 25.0)) * (1.0 + f_.kv[p] * dv);
        // A broken pixel ignores scene, offset and pattern, but measure still applies gain and
        // noise to this constant.
        if (c_.broken[p])
            return kBrokenPixelReading;
        const double *ct = f_.ct;
        // Each factor carries the sensitivity reached at the end of one range into the next. With
        // ct[0] at -40 and ct[1] at 0, alpha then has no step at the range limits.
        const double corr[4] = {
            1.0 / (1.0 + f_.ks_to[0] * 40.0), 1.0, 1.0 + f_.ks_to[1] * ct[2],
            (1.0 + f_.ks_to[1] * ct[2]) * (1.0 + f_.ks_to[2] * (ct[3] - ct[2]))};
        // A temperature equal to a limit belongs to the range above it.
        const int r = object < ct[1] ? 0 : object < ct[2] ? 1 : object < ct[3] ? 2 : 3;
        const double alpha = f_.sensitivity[p] * (1.0 + f_.ks_ta * (ta - 25.0)) * corr[r] *
                             (1.0 + f_.ks_to[r] * (object - ct[r]));
        // Zero when the object is as warm as the die, negative when it is colder.
        double signal = alpha * (fourth(object) - fourth(ta));
        if (c_.outlier[p])
            signal = signal * kOutlierGain + kOutlierOffset;
        double reading = signal + f_.tgc * compensation + offset;
        // For an even row this adds il_chess[2] + il_chess[1] * pattern, so pixel 1 gains
        // il_chess[2] - il_chess[1]. For an odd row the il_chess[2] term is subtracted instead.
        if (request.chess != f_.calibrated_in_chess) {
            const int il = (p / kColumns) & 1;
            reading -= f_.il_chess[2] * (2 * il - 1) - f_.il_chess[1] * conversion_pattern(p);
        }
        return reading;
    }
    double noise() {
        // Returns before drawing, so a quiet environment leaves the generator where it was.
        if (env_.noise <= 0.0)
            return 0.0;
        // Box-Muller: two uniform draws make one normal value. Adding 1 keeps u1 within (0, 1], so
        // the logarithm never meets zero.
        const double u1 = (static_cast<double>(next() >> 11) + 1.0) * 0x1p-53;
        const double u2 = static_cast<double>(next() >> 11) * 0x1p-53;
        return env_.noise * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    }
    // A SplitMix64 step; the state moves by a fixed increment and wraps modulo 2^64.
    std::uint64_t next() {
        std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    Calibration c_;
    PhysicalCalibration f_;
    std::shared_ptr<const Scene> scene_;
    Environment env_;
    std::uint64_t rng_;
};

struct Setting {
    const char *name;
    Environment environment;
    CalibrationOptions calibration;
};

std::vector<Setting> settings() {
    Setting plain{"plain", {}, {}};
    Setting warm{"warm die, low supply", {}, {}};
    warm.environment.ambient = 47.25;
    warm.environment.vdd = 3.05;
    Setting noisy{"noisy, cold die", {}, {}};
    noisy.environment.ambient = -12.5;
    noisy.environment.vdd = 3.6;
    noisy.environment.noise = 2.5;
    noisy.environment.noise_seed = 4242;
    // Calibrated in the interleaved pattern, so here the chess runs take the pattern correction,
    // while in the other settings the interleaved runs do.
    Setting deviating{"deviating pixels, interleaved calibration", {}, {}};
    deviating.calibration.device_seed = 77;
    deviating.calibration.calibrated_in_chess = false;
    deviating.calibration.resolution_ee = 3;
    deviating.calibration.broken_pixels = {0, 45, 300, 767};
    deviating.calibration.outlier_pixels = {1, 44, 301, 700};
    return {plain, warm, noisy, deviating};
}

TEST(PhysicsIdentity, ShortcutsGiveTheWordsOfThePhysicsInFull) {
    const char *scenes[] = {"lively",         "gradient",    "gradient:150:-35",
                            "uniform:22",     "uniform:-30", "heat:20:95:0.2:0.4:1.5",
                            "heat:40:41:0.05"};
    for (const Setting &setting : settings()) {
        for (const char *text : scenes) {
            const std::shared_ptr<const Scene> scene = parse_scene(text);
            ASSERT_TRUE(scene) << text;
            const Calibration c = make_calibration(setting.calibration);
            // Both objects live through all 160 measurements, so readings the source keeps from
            // earlier ones are tested too, and both noise sequences advance together.
            PhysicsSource fast(c, scene, setting.environment);
            FullPhysics full(c, scene, setting.environment);
            Nanoseconds t = 0;
            for (std::uint64_t n = 0; n < 160; ++n) {
                // Runs of one pattern and resolution, as a device keeps them,
                // changed now and then; times near and far apart.
                const int run = static_cast<int>(n / 20);
                // Measurement 45 falls in run 2: sub-page 1, resolution 2, chess. Runs 1, 4 and 7
                // are interleaved.
                const MeasurementRequest request{
                    t, n, static_cast<int>(n & 1), run % 4, run % 3 != 1, 7};
                const Measurement a = fast.measure(request), b = full.measure(request);
                for (int p : sub_page_pixels(request.sub_page, request.chess)) {
                    ASSERT_EQ(a.pixels[p], b.pixels[p])
                        << setting.name << ", " << text << ": pixel " << p << " of measurement "
                        << n;
                }
                // These are the auxiliary words that FullPhysics fills.
                for (int k : {8, 10, 40}) {
                    ASSERT_EQ(a.aux[k], b.aux[k]) << setting.name << ", " << text << ": aux " << k;
                }
                // Steps vary from 15.6 to 19.6 ms, with a jump of 140 s after measurements 36, 73,
                // 110 and 147. The first jump comes at about 0.63 s, just after the 0.2 to 0.6 s
                // ramp of the first heat scene.
                t += n % 37 == 36 ? from_seconds(140.0) : 15'625'000 + 1'000'003 * (n % 5);
            }
        }
    }
}

TEST(PhysicsIdentity, ScenesInBulkGiveWhatEachPixelGives) {
    const char *scenes[] = {"lively", "gradient:45:10", "uniform:31.5", "heat:25:85:2:3:10"};
    const SubPagePixels &pixels = sub_page_pixels(1, true);
    double out[kPixels / 2];
    for (const char *text : scenes) {
        const auto scene = parse_scene(text);
        ASSERT_TRUE(scene) << text;
        for (double t = 0.0; t < 400.0; t += 0.37) {
            // The results come back in the order of the pixel list, so out[i] belongs to
            // pixels[i], not to pixel i.
            scene->temperatures(pixels.data(), static_cast<int>(pixels.size()), t, out);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const int p = pixels[i];
                ASSERT_EQ(out[i], scene->temperature(p / kColumns, p % kColumns, t))
                    << text << ": pixel " << p << " at " << t << " s";
            }
        }
    }
}

}  // namespace
}  // namespace calvendra::sim
