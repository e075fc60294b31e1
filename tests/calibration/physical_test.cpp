// End to end: a frame synthesised from known ambient and object temperatures
// by inverting the real-number sensor model (in double) must come back as
// those temperatures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "MLX90640_Internal.h"
#include "eeprom_builder.h"

namespace {

using calvendra_test::Extract;
using calvendra_test::Frame;
using calvendra_test::PlausibleEeprom;

constexpr double kKelvin = 273.15;

uint16_t RoundedWord(double value) {
    const long rounded = std::lround(value);
    EXPECT_GE(rounded, -32768);
    EXPECT_LE(rounded, 32767);
    return static_cast<uint16_t>(rounded & 0xFFFF);
}

struct Scene {
    double vdd;
    double ta;
    double emissivity;
    double trOffset;  // reflected temperature relative to Ta, in K
};

// What the sensor would deliver, and the ambient it then really measured
// (the words are integers, so the synthesised ambient is not exactly the asked one).
struct Synthesis {
    Frame frame{};
    double vdd = 0;
    double ta = 0;
};

Synthesis SynthesiseAmbient(const paramsMLX90640 &r, const Scene &s, int subPage) {
    Synthesis out;
    Frame &f = out.frame;
    f[832] =
        static_cast<uint16_t>(0x1000 | (r.resolutionEE << 10));  // chess, calibrated resolution
    f[833] = static_cast<uint16_t>(subPage);
    f[810] = RoundedWord(r.vdd25 + (s.vdd - 3.3) * r.kVdd);
    out.vdd = (static_cast<int16_t>(f[810]) - double(r.vdd25)) / r.kVdd + 3.3;

    const double ptat = 1700;
    const double supply = 1 + r.KvPTAT * (out.vdd - 3.3);
    const double ptatArt = ((s.ta - 25) * r.KtPTAT + r.vPTAT25) * supply;
    f[800] = static_cast<uint16_t>(ptat);
    f[768] = RoundedWord(ptat * 262144.0 / ptatArt - ptat * r.alphaPTAT);
    const double measured = ptat / (ptat * r.alphaPTAT + static_cast<int16_t>(f[768])) * 262144.0;
    out.ta = (measured / supply - r.vPTAT25) / r.KtPTAT + 25;
    f[778] = 6100;
    f[776] = RoundedWord(-55);
    f[808] = RoundedWord(-52);
    return out;
}

// The sensitivity factor of the range model that the conversion inverts.
double RangeFactor(const paramsMLX90640 &r, double toC) {
    const double ct[4] = {double(r.ct[0]), double(r.ct[1]), double(r.ct[2]), double(r.ct[3])};
    const double corr2 = 1 + r.ksTo[1] * ct[2];
    const double corr[4] = {1 / (1 + r.ksTo[0] * 40), 1, corr2,
                            corr2 * (1 + r.ksTo[2] * (ct[3] - ct[2]))};
    const int range = toC < ct[1] ? 0 : toC < ct[2] ? 1 : toC < ct[3] ? 2 : 3;
    return corr[range] * (1 + r.ksTo[range] * (toC - ct[range]));
}

double TargetTemperature(int pixel) {
    return -30.0 + (pixel * 53) % 380;
}

TEST(PhysicalModel, RecoversTheTemperaturesAFrameWasMadeFrom) {
    const paramsMLX90640 r = Extract(PlausibleEeprom());
    const Scene scenes[] = {
        {3.30, 25.0, 1.0, 0.0},
        {3.25, 41.5, 1.0, 0.0},
        {3.34, 5.0, 0.95, 12.0},
    };
    for (const Scene &s : scenes) {
        std::vector<float> to(768, 0.0f);
        double worst = 0;
        for (int subPage = 0; subPage < 2; ++subPage) {
            Synthesis syn = SynthesiseAmbient(r, s, subPage);
            Frame &f = syn.frame;
            EXPECT_NEAR(MLX90640_GetTa(f.data(), &r), syn.ta, 2e-3);
            EXPECT_NEAR(MLX90640_GetVdd(f.data(), &r), syn.vdd, 1e-6);
            const double dTa = syn.ta - 25;
            const double dV = syn.vdd - 3.3;
            const double gain = double(r.gainEE) / static_cast<int16_t>(f[778]);
            const double cpWord = static_cast<int16_t>(f[subPage == 0 ? 776 : 808]);
            const double irCP =
                cpWord * gain - r.cpOffset[subPage] * (1 + r.cpKta * dTa) * (1 + r.cpKv * dV);
            const double trC = syn.ta + s.trOffset;
            const double tr4 = std::pow(trC + kKelvin, 4);
            const double taTr = tr4 - (tr4 - std::pow(syn.ta + kKelvin, 4)) / s.emissivity;
            for (int p = 0; p < 768; ++p) {
                if ((p / 32 + p % 32) % 2 != subPage) {
                    continue;
                }
                const double sensitivity =
                    1e-6 * std::ldexp(1.0, r.alphaScale) / r.alpha[p] * (1 + r.KsTa * dTa);
                const double toC = TargetTemperature(p);
                const double signal = s.emissivity * sensitivity * RangeFactor(r, toC) *
                                      (std::pow(toC + kKelvin, 4) - taTr);
                const double kta = r.kta[p] / std::ldexp(1.0, r.ktaScale);
                const double kv = r.kv[p] / std::ldexp(1.0, r.kvScale);
                const double raw =
                    signal + r.tgc * irCP + r.offset[p] * (1 + kta * dTa) * (1 + kv * dV);
                f[p] = RoundedWord(raw / gain);
            }
            MLX90640_CalculateTo(f.data(), &r, float(s.emissivity), float(trC), to.data());
            for (int p = 0; p < 768; ++p) {
                if ((p / 32 + p % 32) % 2 != subPage) {
                    continue;
                }
                // Whole-count pixel words move the signal by up to half a
                // count: 0.5 gain / (e S F 4 T^3) in kelvin, at most about
                // 0.05 K here. Below ct[2] the float chain and the first
                // estimate add at most about 0.01 K. Above it the conversion is
                // one step: the range factor is evaluated at the first
                // estimate, which follows the range-1 model and misses by a
                // few kelvins at 300 degC (the product of ksTo terms, about
                // ksTo^2 ct[2] (To - ct[2])), so the result carries up to about
                // 0.4 K there; 0.5 K bounds it. A wrong term (a sign, a missing
                // factor, the wrong range) costs kelvins.
                const double toC = TargetTemperature(p);
                const double sensitivity = 1e-6 * std::ldexp(1.0, r.alphaScale) / r.alpha[p];
                const double slope = s.emissivity * sensitivity * RangeFactor(r, toC) * 4 *
                                     std::pow(toC + kKelvin, 3);
                const double quantisation = 0.5 * gain / slope;
                const bool oneStepRange = toC >= r.ct[2];
                const double tolerance = quantisation + (oneStepRange ? 0.5 : 0.02);
                EXPECT_NEAR(to[p], toC, tolerance) << "pixel " << p << " Ta " << s.ta;
                if (!oneStepRange) {
                    worst = std::max(worst, std::fabs(to[p] - toC) - quantisation);
                }
            }
        }
        EXPECT_LT(worst, 0.02) << "Ta " << s.ta;
    }
}

}  // namespace
