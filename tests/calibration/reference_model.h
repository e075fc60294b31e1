// A deliberately plain model of the temperature arithmetic for differential
// tests: every pixel walks the whole chain on its own, with pow() and
// divisions written out as the arithmetic contract states them, nothing
// hoisted or replaced. The library must agree with it bit for bit.
#ifndef CALVENDRA_TESTS_REFERENCE_MODEL_H
#define CALVENDRA_TESTS_REFERENCE_MODEL_H

#include <cmath>
#include <cstdint>

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra_test {

// Turns one raw frame and a calibration record into object temperatures or a compensated image.
// Supply voltage feeds the ambient temperature, both feed the pixel's signal, and RefPixelTo then
// makes a first estimate, picks a range by it and refines. The two whole-frame loops ask
// RefOnSubPage before they compute a pixel. No state outlives a call. Casts and brackets fix where
// a value rounds, so regrouping an expression can change the last bit.
inline float RefSigned(uint16_t word) {
    float value = static_cast<float>(word);
    if (word & 0x8000u) {
        // 0xFFFF gives 65535 - 65536 = -1 and 0x8000 gives -32768; a float holds all 16-bit
        // integers exactly, so nothing rounds.
        value = value - 65536.0f;
    }
    return value;
}

inline float RefVdd(const uint16_t *f, const paramsMLX90640 &p) {
    float vdd = RefSigned(f[810]);
    const int resolutionRAM = (f[832] >> 10) & 3;
    // A resolutionEE of 2 against a frame resolution of 0 gives 4 / 1 = 4; against 3 it gives 4 /
    // 8 = 0.5.
    const float correction = static_cast<float>(std::pow(2.0, double(p.resolutionEE)) /
                                                std::pow(2.0, double(resolutionRAM)));
    vdd = correction * vdd;
    vdd = vdd - static_cast<float>(p.vdd25);
    vdd = vdd / static_cast<float>(p.kVdd);
    // The sum is made in double and rounded once, so a zero deviation returns 3.3f, not the double
    // 3.3.
    return static_cast<float>(static_cast<double>(vdd) + 3.3);
}

inline float RefTa(const uint16_t *f, const paramsMLX90640 &p) {
    const float vdd = RefVdd(f, p);
    const float ptat = RefSigned(f[800]);
    float ptatArt = RefSigned(f[768]);
    float s = ptat * p.alphaPTAT;
    s = s + ptatArt;
    const float r = ptat / s;
    ptatArt = r * 262144.0f;
    double d = static_cast<double>(p.KvPTAT) * (static_cast<double>(vdd) - 3.3);
    d = d + 1.0;
    double q = static_cast<double>(ptatArt) / d;
    q = q - static_cast<double>(p.vPTAT25);
    float ta = static_cast<float>(q);
    ta = ta / p.KtPTAT;
    return ta + 25.0f;
}

// Lets a test watch or alter the range choice in RefPixelTo; the defaults give the arithmetic the
// library is held to.
struct RefOptions {
    bool strictRanges = true;        // false: a corner temperature falls into the lower range
    float *firstEstimate = nullptr;  // receives the estimate that selects the range
};

// Compensated signal of one pixel up to the tgc term (shared by both outputs).
inline float RefSignal(const uint16_t *f, const paramsMLX90640 &p, int n) {
    // Indexes the two compensation pixels below, so it must be 0 or 1; RefOnSubPage accepts no
    // other value.
    const uint16_t subPage = f[833];
    const float vdd = RefVdd(f, p);
    const float ta = RefTa(f, p);
    const float ktaScale = static_cast<float>(std::pow(2.0, double(p.ktaScale)));
    const float kvScale = static_cast<float>(std::pow(2.0, double(p.kvScale)));
    const float gain = static_cast<float>(p.gainEE) / RefSigned(f[778]);
    // Control bit 12 lands on 0x80 (0x1000 >> 5), the form compared with calibrationModeEE.
    const uint8_t mode = static_cast<uint8_t>((f[832] >> 5) & 0x80);
    const float taM25 = ta - 25.0f;
    const double vddM33 = static_cast<double>(vdd) - 3.3;
    float irDataCP[2] = {RefSigned(f[776]) * gain, RefSigned(f[808]) * gain};
    const float a = 1.0f + p.cpKta * taM25;
    const double b = 1.0 + static_cast<double>(p.cpKv) * vddM33;
    irDataCP[0] =
        static_cast<float>(static_cast<double>(irDataCP[0]) -
                           static_cast<double>(static_cast<float>(p.cpOffset[0]) * a) * b);
    float cpOffset1 = static_cast<float>(p.cpOffset[1]);
    // Only the second offset is corrected, so ilChessC[0] has no effect on a frame of sub-page 0.
    if (mode != p.calibrationModeEE) {
        cpOffset1 = cpOffset1 + p.ilChessC[0];
    }
    irDataCP[1] = static_cast<float>(static_cast<double>(irDataCP[1]) -
                                     static_cast<double>(cpOffset1 * a) * b);

    const int8_t ilPattern = static_cast<int8_t>(n / 32 - (n / 64) * 2);
    // Columns repeat 0, -1, 0, 1 in even rows and the negated values in odd rows: pixel 1 gives (0
    // - 1 + 0 - 0) * 1 = -1, pixel 33 gives (8 - 9 + 8 - 8) * -1 = 1.
    const int8_t conversionPattern = static_cast<int8_t>(
        ((n + 2) / 4 - (n + 3) / 4 + (n + 1) / 4 - n / 4) * (1 - 2 * ilPattern));
    float irData = RefSigned(f[n]) * gain;
    const float kta = static_cast<float>(p.kta[n]) / ktaScale;
    const float kv = static_cast<float>(p.kv[n]) / kvScale;
    const float pTerm = (1.0f + kta * taM25) * static_cast<float>(p.offset[n]);
    const double qTerm = 1.0 + static_cast<double>(kv) * vddM33;
    irData = static_cast<float>(static_cast<double>(irData) - static_cast<double>(pTerm) * qTerm);
    if (mode != p.calibrationModeEE) {
        irData = (irData + p.ilChessC[2] * static_cast<float>(2 * ilPattern - 1)) -
                 p.ilChessC[1] * static_cast<float>(conversionPattern);
    }
    return irData - p.tgc * irDataCP[subPage];
}

// Whether pixel n is on the frame's sub-page.
inline bool RefOnSubPage(const uint16_t *f, int n) {
    const int ilPattern = n / 32 - (n / 64) * 2;
    // With 32 columns n % 2 is the column parity, so the XOR gives a checkerboard: pixel 33 gives
    // 1 ^ 1 = 0.
    const int chessPattern = ilPattern ^ (n % 2);
    const int pattern = ((f[832] >> 5) & 0x80) != 0 ? chessPattern : ilPattern;
    return pattern == f[833];
}

inline float RefPixelTo(const uint16_t *f, const paramsMLX90640 &p, float emissivity, float tr,
                        int n, RefOptions options = {}) {
    const float ta = RefTa(f, p);
    float ta4 = static_cast<float>(static_cast<double>(ta) + 273.15);
    ta4 = ta4 * ta4;
    ta4 = ta4 * ta4;
    float tr4 = static_cast<float>(static_cast<double>(tr) + 273.15);
    tr4 = tr4 * tr4;
    tr4 = tr4 * tr4;
    // With tr equal to ta the difference is zero and the term is ta4 whatever the emissivity,
    // which must not be zero.
    const float taTr = tr4 - (tr4 - ta4) / emissivity;
    const float alphaScale = static_cast<float>(std::pow(2.0, double(p.alphaScale)));
    float alphaCorrR[4];
    // With ksTo[0] = -0.01 this is 1 / (1 - 0.4), about 1.67, whatever ct[0] holds.
    alphaCorrR[0] = 1.0f / (1.0f + p.ksTo[0] * 40.0f);
    alphaCorrR[1] = 1.0f;
    alphaCorrR[2] = 1.0f + p.ksTo[1] * static_cast<float>(p.ct[2]);
    alphaCorrR[3] = alphaCorrR[2] * (1.0f + p.ksTo[2] * static_cast<float>(p.ct[3] - p.ct[2]));

    float irData = RefSignal(f, p, n);
    irData = irData / emissivity;
    // The stored alpha is a divisor here, so a larger word means a smaller sensitivity;
    // RefGetImage multiplies by the same word.
    float alphaCompensated = static_cast<float>((1e-6 * static_cast<double>(alphaScale)) /
                                                static_cast<double>(p.alpha[n]));
    alphaCompensated = alphaCompensated * (1.0f + p.KsTa * (ta - 25.0f));
    float sx = ((alphaCompensated * alphaCompensated) * alphaCompensated) *
               (irData + alphaCompensated * taTr);
    sx = std::sqrt(std::sqrt(sx));
    sx = sx * p.ksTo[1];
    const double inner =
        static_cast<double>(irData) / (static_cast<double>(alphaCompensated) *
                                           (1.0 - static_cast<double>(p.ksTo[1]) * 273.15) +
                                       static_cast<double>(sx)) +
        static_cast<double>(taTr);
    // Both roots and the subtraction are in double here, unlike the final step, which takes its
    // roots in float.
    float to = static_cast<float>(std::sqrt(std::sqrt(inner)) - 273.15);
    if (options.firstEstimate != nullptr) {
        *options.firstEstimate = to;
    }
    int range;
    // NaN fails each comparison and ends in range 3, so the index stays valid. An estimate equal
    // to ct[3] gives 3 in the strict branch and 2 in the other.
    if (options.strictRanges) {
        range = to < float(p.ct[1]) ? 0 : to < float(p.ct[2]) ? 1 : to < float(p.ct[3]) ? 2 : 3;
    } else {
        range = to <= float(p.ct[1]) ? 0 : to <= float(p.ct[2]) ? 1 : to <= float(p.ct[3]) ? 2 : 3;
    }
    const float denominator = (alphaCompensated * alphaCorrR[range]) *
                              (1.0f + p.ksTo[range] * (to - static_cast<float>(p.ct[range])));
    to = std::sqrt(std::sqrt(irData / denominator + taTr));
    return static_cast<float>(static_cast<double>(to) - 273.15);
}

// Entries off the sub-page keep the caller's values, so a comparison needs both buffers to start
// alike.
inline void RefCalculateTo(const uint16_t *f, const paramsMLX90640 &p, float emissivity, float tr,
                           float *result) {
    for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
        if (RefOnSubPage(f, n)) {
            result[n] = RefPixelTo(f, p, emissivity, tr, n);
        }
    }
}

inline void RefGetImage(const uint16_t *f, const paramsMLX90640 &p, float *result) {
    for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
        if (RefOnSubPage(f, n)) {
            result[n] = RefSignal(f, p, n) * static_cast<float>(p.alpha[n]);
        }
    }
}

}  // namespace calvendra_test

#endif  // CALVENDRA_TESTS_REFERENCE_MODEL_H
