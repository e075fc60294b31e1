// Temperature computation: supply voltage, ambient temperature, object
// temperatures, the compensated infrared image and bad-pixel repair.
//
// Every operation runs in the precision written, in the order written, so the
// results are the same bit for bit on every compiler and target. Quantities
// that do not depend on the pixel are worked out once per call; each is the
// very operation the per-pixel formula would repeat, so hoisting changes no bit.
#include <cstdint>
#include <cstring>
#include <limits>

#include "MLX90640_Internal.h"
#include "mlx90640-driver/MLX90640_API.h"

#include "MLX90640_Arithmetic.h"

using mlx90640_arithmetic::PowerOfTwo;
using mlx90640_arithmetic::SignedWord;
using mlx90640_arithmetic::SquareRoot;

using namespace mlx90640_layout;

namespace {

// Frame record word numbers.
constexpr int kWordPtatArt = 768;
constexpr int kWordCpSubPage0 = 776;
constexpr int kWordGain = 778;
constexpr int kWordPtat = 800;
constexpr int kWordCpSubPage1 = 808;
constexpr int kWordVdd = 810;

constexpr unsigned kResolutionShift = 10;
constexpr unsigned kResolutionMask = 0x3;
constexpr unsigned kChessBitToMode = 5;  // moves bit 12 of the control word to bit 7
constexpr unsigned kChessMode = 0x80;

constexpr double kKelvinOffset = 273.15;
constexpr double kNominalVdd = 3.3;

float Vdd(const uint16_t *frameData, const paramsMLX90640 *params) {
    const float raw = SignedWord(frameData[kWordVdd]);
    const int resolutionRAM = (frameData[kFrameControlWord] >> kResolutionShift) & kResolutionMask;
    const double correctionRatio = PowerOfTwo(params->resolutionEE) / PowerOfTwo(resolutionRAM);
    const float resolutionCorrection = static_cast<float>(correctionRatio);
    const float corrected = resolutionCorrection * raw;
    const float shifted = corrected - static_cast<float>(params->vdd25);
    const float delta = shifted / static_cast<float>(params->kVdd);
    return static_cast<float>(static_cast<double>(delta) + kNominalVdd);
}

float Ta(const uint16_t *frameData, const paramsMLX90640 *params, float vdd) {
    const float ptat = SignedWord(frameData[kWordPtat]);
    const float ptatRaw = SignedWord(frameData[kWordPtatArt]);
    const float weighted = ptat * params->alphaPTAT;
    const float sum = weighted + ptatRaw;
    const float ratio = ptat / sum;
    const float ptatArt = ratio * 262144.0f;

    const double supplyDelta = static_cast<double>(vdd) - kNominalVdd;
    const double supplyTerm = static_cast<double>(params->KvPTAT) * supplyDelta;
    const double supplyFactor = supplyTerm + 1.0;
    const double quotient = static_cast<double>(ptatArt) / supplyFactor;
    const double fromRef = quotient - static_cast<double>(params->vPTAT25);
    const float scaled = static_cast<float>(fromRef) / params->KtPTAT;
    return scaled + 25.0f;
}

// Fourth power of a temperature in kelvin.
float KelvinFourth(float celsius) {
    const float kelvin = static_cast<float>(static_cast<double>(celsius) + kKelvinOffset);
    const float square = kelvin * kelvin;
    return square * square;
}

// A pixel's offset correction: irData - (1 + kta (ta - 25)) offset (1 + kv (vdd - 3.3)),
// the first factor in float, the second and the difference in double.
float CompensateOffset(float irData, float offset, float ktaFactor, double kvFactor) {
    const double product = static_cast<double>(offset * ktaFactor) * kvFactor;
    return static_cast<float>(static_cast<double>(irData) - product);
}

// Per-call part of the compensation chain that CalculateTo and GetImage share.
struct Compensation {
    float vdd;
    float ta;
    float taMinus25;
    double vddMinus33;
    float gain;
    float ktaReciprocal;  // 1 / 2^ktaScale, exact (see Prepare)
    float kvReciprocal;
    bool patternCorrection;  // frame and calibration use different reading patterns
    bool chess;
    float ilRowTerm[2];       // ilChessC[2] x (2 ilPattern - 1)
    float conversionTerm[3];  // ilChessC[1] x conversionPattern, for -1, 0, +1
    float tgcTerm;            // tgc x irDataCP[subPage]
};

// 1 / 2^k in float. A float quotient by a power of two equals the product by
// its reciprocal whenever that reciprocal is exact: for 2^k up to 2^127 it is
// (2^-127 is a subnormal, still exact), and beyond, 2^k is infinite in float
// and both forms give a zero of the same sign.
float ExactReciprocal(float powerOfTwo) {
    return 1.0f / powerOfTwo;
}

float PowerOfTwoFloat(uint8_t exponent) {
    return static_cast<float>(PowerOfTwo(exponent));
}

float CompensationPixel(uint16_t word, float gain, float offset, float cpKtaFactor,
                        double cpKvFactor) {
    const float reading = SignedWord(word) * gain;
    return CompensateOffset(reading, offset, cpKtaFactor, cpKvFactor);
}

// Valid for sub-pages 0 and 1 only; callers return before for any other.
Compensation Prepare(const uint16_t *frameData, const paramsMLX90640 *params, uint16_t subPage) {
    Compensation c;
    c.vdd = Vdd(frameData, params);
    c.ta = Ta(frameData, params, c.vdd);
    c.taMinus25 = c.ta - 25.0f;
    c.vddMinus33 = static_cast<double>(c.vdd) - kNominalVdd;
    c.gain = static_cast<float>(params->gainEE) / SignedWord(frameData[kWordGain]);
    c.ktaReciprocal = ExactReciprocal(PowerOfTwoFloat(params->ktaScale));
    c.kvReciprocal = ExactReciprocal(PowerOfTwoFloat(params->kvScale));

    const unsigned mode = (frameData[kFrameControlWord] >> kChessBitToMode) & kChessMode;
    c.chess = mode != 0;
    c.patternCorrection = static_cast<uint8_t>(mode) != params->calibrationModeEE;
    c.ilRowTerm[0] = params->ilChessC[2] * -1.0f;
    c.ilRowTerm[1] = params->ilChessC[2] * 1.0f;
    c.conversionTerm[0] = params->ilChessC[1] * -1.0f;
    c.conversionTerm[1] = params->ilChessC[1] * 0.0f;
    c.conversionTerm[2] = params->ilChessC[1] * 1.0f;

    const float cpKtaTerm = params->cpKta * c.taMinus25;
    const float cpKtaFactor = 1.0f + cpKtaTerm;
    const double cpKvTerm = static_cast<double>(params->cpKv) * c.vddMinus33;
    const double cpKvFactor = 1.0 + cpKvTerm;
    float cpOffset1 = static_cast<float>(params->cpOffset[1]);
    if (c.patternCorrection) {
        cpOffset1 = cpOffset1 + params->ilChessC[0];
    }
    const float irDataCP[2] = {
        CompensationPixel(frameData[kWordCpSubPage0], c.gain,
                          static_cast<float>(params->cpOffset[0]), cpKtaFactor, cpKvFactor),
        CompensationPixel(frameData[kWordCpSubPage1], c.gain, cpOffset1, cpKtaFactor, cpKvFactor)};
    c.tgcTerm = params->tgc * irDataCP[subPage];
    return c;
}

// conversionPattern + 1 by column mod 4 for even rows; odd rows negate it.
constexpr int kConversionIndexEvenRow[4] = {1, 0, 1, 2};

// Compensated signal of one pixel, up to and including the tgc term. This and
// ObjectTemperature are forced inline into the per-pixel loops: as calls they
// cost about a seventh of a sub-page's instructions.
[[gnu::always_inline]] inline float CompensatedSignal(const uint16_t *frameData,
                                                      const paramsMLX90640 *params,
                                                      const Compensation &c, int pixel,
                                                      int ilPattern) {
    const float irData = SignedWord(frameData[pixel]) * c.gain;
    const float kta = static_cast<float>(params->kta[pixel]) * c.ktaReciprocal;
    const float kv = static_cast<float>(params->kv[pixel]) * c.kvReciprocal;
    const float ktaTerm = kta * c.taMinus25;
    const float ktaFactor = 1.0f + ktaTerm;
    const double kvTerm = static_cast<double>(kv) * c.vddMinus33;
    const double kvFactor = 1.0 + kvTerm;
    const float offset = static_cast<float>(params->offset[pixel]);
    float signal = CompensateOffset(irData, offset, ktaFactor, kvFactor);
    if (c.patternCorrection) {
        const int evenRowIndex = kConversionIndexEvenRow[pixel & 3];
        const int index = ilPattern == 0 ? evenRowIndex : 2 - evenRowIndex;
        const float withRow = signal + c.ilRowTerm[ilPattern];
        signal = withRow - c.conversionTerm[index];
    }
    return signal - c.tgcTerm;
}

// Calls visit(pixel, ilPattern) for each pixel of the sub-page, ascending:
// every other column in the chess pattern, whole rows in the interleaved one.
template <typename Visit>
void ForEachSubPagePixel(const Compensation &c, int subPage, Visit visit) {
    for (int row = 0; row < kRows; ++row) {
        const int ilPattern = row & 1;
        if (!c.chess && ilPattern != subPage) {
            continue;
        }
        const int step = c.chess ? 2 : 1;
        const int first = c.chess ? (row + subPage) & 1 : 0;
        for (int column = first; column < kColumns; column += step) {
            visit(row * kColumns + column, ilPattern);
        }
    }
}

// Per-call constants of the temperature conversion.
struct Conversion {
    float taTr;
    float emissivity;
    double alphaNumerator;  // 1e-6 x 2^alphaScale
    float ksTaFactor;       // 1 + KsTa (ta - 25)
    float ksTo1;
    double firstEstimateFactor;  // 1 - ksTo[1] x 273.15
    float corner[4];
    float ksTo[4];
    float alphaCorrR[4];
};

Conversion PrepareConversion(const paramsMLX90640 *params, const Compensation &c, float emissivity,
                             float tr) {
    Conversion v;
    const float ta4 = KelvinFourth(c.ta);
    const float tr4 = KelvinFourth(tr);
    const float background = (tr4 - ta4) / emissivity;
    v.taTr = tr4 - background;
    v.emissivity = emissivity;
    const float alphaScale = PowerOfTwoFloat(params->alphaScale);
    v.alphaNumerator = 0.000001 * static_cast<double>(alphaScale);
    const float ksTaTerm = params->KsTa * c.taMinus25;
    v.ksTaFactor = 1.0f + ksTaTerm;
    v.ksTo1 = params->ksTo[1];
    const double ksTo1Kelvin = static_cast<double>(params->ksTo[1]) * kKelvinOffset;
    v.firstEstimateFactor = 1.0 - ksTo1Kelvin;
    for (int r = 0; r < 4; ++r) {
        v.corner[r] = static_cast<float>(params->ct[r]);
        v.ksTo[r] = params->ksTo[r];
    }
    const float range0Term = params->ksTo[0] * 40.0f;
    v.alphaCorrR[0] = 1.0f / (1.0f + range0Term);
    v.alphaCorrR[1] = 1.0f;
    const float range2Term = params->ksTo[1] * v.corner[2];
    v.alphaCorrR[2] = 1.0f + range2Term;
    const float span = static_cast<float>(params->ct[3] - params->ct[2]);
    const float range3Term = params->ksTo[2] * span;
    v.alphaCorrR[3] = v.alphaCorrR[2] * (1.0f + range3Term);
    return v;
}

[[gnu::always_inline]] inline float ObjectTemperature(const Conversion &v, float irData,
                                                      uint16_t alphaWord) {
    const double alphaQuotient = v.alphaNumerator / static_cast<double>(alphaWord);
    const float alphaRaw = static_cast<float>(alphaQuotient);
    const float alpha = alphaRaw * v.ksTaFactor;

    const float alphaCube = (alpha * alpha) * alpha;
    const float radiance = irData + alpha * v.taTr;
    const float sxFourth = alphaCube * radiance;
    const float sxRoot = SquareRoot(SquareRoot(sxFourth));
    const float sx = sxRoot * v.ksTo1;

    const double firstDenominator =
        static_cast<double>(alpha) * v.firstEstimateFactor + static_cast<double>(sx);
    const double firstRadicand =
        static_cast<double>(irData) / firstDenominator + static_cast<double>(v.taTr);
    const double firstKelvin = SquareRoot(SquareRoot(firstRadicand));
    const float first = static_cast<float>(firstKelvin - kKelvinOffset);

    // Strict comparisons; a NaN estimate fails them all and lands in range 3.
    int range = 3;
    if (first < v.corner[1]) {
        range = 0;
    } else if (first < v.corner[2]) {
        range = 1;
    } else if (first < v.corner[3]) {
        range = 2;
    }
    const float rangeTerm = v.ksTo[range] * (first - v.corner[range]);
    const float rangeFactor = 1.0f + rangeTerm;
    const float denominator = (alpha * v.alphaCorrR[range]) * rangeFactor;
    const float radicand = irData / denominator + v.taTr;
    const float kelvin = SquareRoot(SquareRoot(radicand));
    return static_cast<float>(static_cast<double>(kelvin) - kKelvinOffset);
}

bool IsFinite(float value) {
    return std::fabs(value) <= FLT_MAX;
}

}  // namespace

float MLX90640_GetVdd(const uint16_t *frameData, const paramsMLX90640 *params) {
    return Vdd(frameData, params);
}

float MLX90640_GetTa(const uint16_t *frameData, const paramsMLX90640 *params) {
    return Ta(frameData, params, Vdd(frameData, params));
}

void MLX90640_CalculateTo(const uint16_t *frameData, const paramsMLX90640 *params, float emissivity,
                          float tr, float *result) {
    const uint16_t subPage = frameData[kFrameSubPageWord];
    if (subPage > 1) {
        return;  // matches no pixel; irDataCP has no entry for it
    }
    const Compensation c = Prepare(frameData, params, subPage);
    const Conversion v = PrepareConversion(params, c, emissivity, tr);
    ForEachSubPagePixel(c, subPage, [&](int pixel, int ilPattern) {
        const float signal = CompensatedSignal(frameData, params, c, pixel, ilPattern);
        const float irData = signal / v.emissivity;
        result[pixel] = ObjectTemperature(v, irData, params->alpha[pixel]);
    });
}

void MLX90640_GetImage(const uint16_t *frameData, const paramsMLX90640 *params, float *result) {
    const uint16_t subPage = frameData[kFrameSubPageWord];
    if (subPage > 1) {
        return;
    }
    const Compensation c = Prepare(frameData, params, subPage);
    ForEachSubPagePixel(c, subPage, [&](int pixel, int ilPattern) {
        const float signal = CompensatedSignal(frameData, params, c, pixel, ilPattern);
        result[pixel] = signal * static_cast<float>(params->alpha[pixel]);
    });
}

float GetMedian(float *values, int n) {
    // The median of nothing is not a number; the array is not touched.
    if (n <= 0) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (values[j] < values[i]) {
                const float swap = values[i];
                values[i] = values[j];
                values[j] = swap;
            }
        }
    }
    if (n % 2 != 0) {
        return values[n / 2];
    }
    const float sum = values[n / 2 - 1] + values[n / 2];
    return sum * 0.5f;
}

int IsPixelBad(uint16_t pixel, const paramsMLX90640 *params) {
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        if (params->outlierPixels[i] == pixel || params->brokenPixels[i] == pixel) {
            return 1;
        }
    }
    return 0;
}

namespace {

void MarkListed(const uint16_t *list, bool stopAtEmpty, uint8_t *invalid) {
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        if (stopAtEmpty && list[i] == MLX90640_NO_PIXEL) {
            return;
        }
        if (list[i] < kPixels) {
            invalid[list[i]] = 1;
        }
    }
}

// Usable values on the square ring of the given radius around (row, col),
// gathered row by row from the top, left to right. Returns how many.
int GatherRing(const float *to, const uint8_t *invalid, int row, int col, int radius, bool chess,
               float *neighbors) {
    int count = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
        const int y = row + dy;
        if (y < 0 || y >= kRows) {
            continue;
        }
        const bool edgeRow = dy == -radius || dy == radius;
        for (int dx = -radius; dx <= radius; ++dx) {
            if (!edgeRow && dx != -radius && dx != radius) {
                continue;
            }
            const int x = col + dx;
            if (x < 0 || x >= kColumns) {
                continue;
            }
            const bool sameSubPage = chess ? ((dx + dy) & 1) == 0 : (dy & 1) == 0;
            const int source = y * kColumns + x;
            if (sameSubPage && invalid[source] == 0 && IsFinite(to[source])) {
                neighbors[count++] = to[source];
            }
        }
    }
    return count;
}

void RepairPixel(int pixel, float *to, const uint8_t *invalid, bool chess) {
    const int row = pixel / kColumns;
    const int col = pixel % kColumns;
    float neighbors[kPixels];
    for (int radius = 1; radius <= 31; ++radius) {
        const int count = GatherRing(to, invalid, row, col, radius, chess, neighbors);
        if (count > 0) {
            to[pixel] = GetMedian(neighbors, count);
            return;
        }
    }
}

}  // namespace

void MLX90640_BadPixelsCorrection(const uint16_t *pixels, float *to, int mode,
                                  const paramsMLX90640 *params) {
    if (to == nullptr || params == nullptr || pixels == nullptr) {
        return;
    }
    if (pixels[0] == MLX90640_NO_PIXEL) {
        return;
    }
    // Every listed pixel is marked before any is repaired, so no repaired
    // value ever serves as a neighbour.
    uint8_t invalid[kPixels];
    std::memset(invalid, 0, sizeof invalid);
    MarkListed(params->brokenPixels, false, invalid);
    MarkListed(params->outlierPixels, false, invalid);
    MarkListed(pixels, true, invalid);

    const bool chess = mode == 1;
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        const uint16_t pixel = pixels[i];
        if (pixel == MLX90640_NO_PIXEL) {
            return;
        }
        if (pixel < kPixels) {
            RepairPixel(pixel, to, invalid, chess);
        }
    }
}
