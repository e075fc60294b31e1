// Calibration extraction: decodes the 832-word EEPROM image into the
// calibration record, step by step, and judges the deviating pixels.
//
// The image comes from the device and is not trusted: every bit pattern
// decodes without undefined behaviour and every field is written. Choices for
// degenerate images (scale searches, values that do not fit their field) are
// documented at the fixed-point encoder below and in docs/calibration.md.
#include <cstdint>

#include "MLX90640_Internal.h"
#include "mlx90640-driver/MLX90640_API.h"

#include "MLX90640_Arithmetic.h"

using mlx90640_arithmetic::PowerOfTwo;
using mlx90640_arithmetic::SaturatingTruncate;

using namespace mlx90640_layout;

namespace {

constexpr int kPixelWordBase = 64;

// EEPROM word numbers (index into the image).
constexpr int kWordCalibrationMode = 10;
constexpr int kWordOffsetScales = 16;  // also alphaPTAT in bits 12-15
constexpr int kWordOffsetRef = 17;
constexpr int kWordOffsetRowTable = 18;
constexpr int kWordOffsetColumnTable = 24;
constexpr int kWordAlphaScales = 32;
constexpr int kWordAlphaRef = 33;
constexpr int kWordAlphaRowTable = 34;
constexpr int kWordAlphaColumnTable = 40;
constexpr int kWordGain = 48;
constexpr int kWordPtat25 = 49;
constexpr int kWordPtatSlopes = 50;
constexpr int kWordVdd = 51;
constexpr int kWordKvClasses = 52;
constexpr int kWordChessCorrections = 53;
constexpr int kWordKtaEvenColumns = 54;
constexpr int kWordKtaOddColumns = 55;
constexpr int kWordKScales = 56;
constexpr int kWordCpAlpha = 57;
constexpr int kWordCpOffset = 58;
constexpr int kWordCpKtaKv = 59;
constexpr int kWordTgcKsTa = 60;
constexpr int kWordKsTo01 = 61;
constexpr int kWordKsTo23 = 62;
constexpr int kWordCorners = 63;

// Scale searches stop once the largest scaled value reaches these.
constexpr double kAlphaThreshold = 32767.4;
constexpr double kKtaKvThreshold = 63.4;
// Upper bound of every scale search: 2^127 is the largest power of two a
// float holds, and the temperature code turns each scale into a float. No
// EEPROM image needs more than about 30 doublings; the bound only matters for
// records whose inputs were not decoded from an image.
constexpr uint8_t kMaxScale = 127;

constexpr uint16_t kBrokenPixelWord = 0;
constexpr uint16_t kOutlierFlag = 0x0001;

unsigned Field(uint16_t word, int shift, int width) {
    return (static_cast<unsigned>(word) >> shift) & ((1u << width) - 1u);
}

// Two's-complement fix-up of a w-bit field, in integers.
int SignedField(unsigned value, int width) {
    const int v = static_cast<int>(value);
    return v > (1 << (width - 1)) - 1 ? v - (1 << width) : v;
}

// Two's-complement fix-up of a w-bit field, tested and done in float.
float SignedFieldFloat(unsigned value, int width) {
    float v = static_cast<float>(value);
    if (v > static_cast<float>((1 << (width - 1)) - 1)) {
        v = v - static_cast<float>(1 << width);
    }
    return v;
}

// Widen, divide by 2^exponent in double, round back to float.
float DoubleScaled(float value, int exponent) {
    const double quotient = static_cast<double>(value) / PowerOfTwo(exponent);
    return static_cast<float>(quotient);
}

// Row/column table of signed nibbles, four per word, least significant first.
void ReadNibbleTable(const uint16_t *eeData, int firstWord, int entries, int32_t *table) {
    for (int entry = 0; entry < entries; ++entry) {
        const uint16_t word = eeData[firstWord + entry / 4];
        table[entry] = SignedField(Field(word, 4 * (entry % 4), 4), 4);
    }
}

// Parity class: 2 x (row mod 2) + (column mod 2).
int ParityClass(int pixel) {
    return 2 * (pixel / 32 - 2 * (pixel / 64)) + pixel % 2;
}

int RowTerm(int32_t entry, unsigned shift) {
    return entry * (1 << shift);
}

// Largest value, or largest magnitude, of a working array.
float PlainMaximum(const float *values) {
    float maximum = values[0];
    for (int p = 1; p < kPixels; ++p) {
        if (values[p] > maximum) {
            maximum = values[p];
        }
    }
    return maximum;
}

float MagnitudeMaximum(const float *values) {
    float maximum = std::fabs(values[0]);
    for (int p = 1; p < kPixels; ++p) {
        if (std::fabs(values[p]) > maximum) {
            maximum = std::fabs(values[p]);
        }
    }
    return maximum;
}

// Doubles the maximum until it reaches the threshold; the number of doublings
// is the array's exponent. A maximum that is zero, negative or NaN can never
// get there (the all-zero image gives zero Kta and Kv, an image whose every
// sensitivity is negative a negative alpha maximum), so the search stops at
// once with exponent 0; kMaxScale bounds it in every case.
uint8_t SearchScale(float maximum, double threshold) {
    uint8_t scale = 0;
    while (maximum > 0.0f && static_cast<double>(maximum) < threshold && scale < kMaxScale) {
        maximum = maximum * 2.0f;
        ++scale;
    }
    return scale;
}

// value x 2^scale in double, rounded to float: the scaled entry before rounding.
double ScaledEntry(float value, uint8_t scale) {
    const float scaled = static_cast<float>(static_cast<double>(value) * PowerOfTwo(scale));
    return static_cast<double>(scaled);
}

// Kta and Kv entries round half away from zero; values beyond the int8 range
// (possible only when the maximum reached 63.4 without doubling) saturate.
void EncodeSigned8(const float *values, uint8_t scale, int8_t *entries) {
    for (int p = 0; p < kPixels; ++p) {
        const double t = ScaledEntry(values[p], scale);
        entries[p] = SaturatingTruncate<int8_t>(t < 0.0 ? t - 0.5 : t + 0.5);
    }
}

// Alpha entries round half up. A sensitivity of zero gives an infinite
// reciprocal, stored as 65535; a negative or NaN sensitivity has no unsigned
// representation and is stored as 0.
void EncodeAlpha(const float *values, uint8_t scale, uint16_t *entries) {
    for (int p = 0; p < kPixels; ++p) {
        const double t = ScaledEntry(values[p], scale);
        entries[p] = SaturatingTruncate<uint16_t>(t + 0.5);
    }
}

}  // namespace

void ExtractVDDParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const uint16_t word = eeData[kWordVdd];
    const int kVdd = SignedField(Field(word, 8, 8), 8) * 32;
    const int vdd25 = (static_cast<int>(Field(word, 0, 8)) - 256) * 32 - 8192;
    mlx90640->kVdd = static_cast<int16_t>(kVdd);
    mlx90640->vdd25 = static_cast<int16_t>(vdd25);
}

void ExtractPTATParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const uint16_t slopes = eeData[kWordPtatSlopes];
    const float KvPTAT = SignedFieldFloat(Field(slopes, 10, 6), 6) * 0.000244140625f;  // 2^-12
    const float KtPTAT = SignedFieldFloat(Field(slopes, 0, 10), 10) * 0.125f;
    const double weight = static_cast<double>(eeData[kWordOffsetScales] & 0xF000) / 16384.0 + 8.0;
    mlx90640->KvPTAT = KvPTAT;
    mlx90640->KtPTAT = KtPTAT;
    mlx90640->vPTAT25 = eeData[kWordPtat25];
    mlx90640->alphaPTAT = static_cast<float>(weight);
}

void ExtractGainParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    mlx90640->gainEE = static_cast<int16_t>(SignedField(eeData[kWordGain], 16));
}

void ExtractTgcParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    mlx90640->tgc = SignedFieldFloat(Field(eeData[kWordTgcKsTa], 0, 8), 8) * 0.03125f;
}

void ExtractResolutionParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    mlx90640->resolutionEE = static_cast<uint8_t>(Field(eeData[kWordKScales], 12, 2));
}

void ExtractKsTaParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const float ksTaScale = 0.0001220703125f;  // 2^-13
    mlx90640->KsTa = SignedFieldFloat(Field(eeData[kWordTgcKsTa], 8, 8), 8) * ksTaScale;
}

void ExtractKsToParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const uint16_t corners = eeData[kWordCorners];
    const int step = static_cast<int>(Field(corners, 12, 2)) * 10;
    const int ct2 = step * static_cast<int>(Field(corners, 4, 4));
    mlx90640->ct[0] = -40;
    mlx90640->ct[1] = 0;
    mlx90640->ct[2] = static_cast<int16_t>(ct2);
    mlx90640->ct[3] = static_cast<int16_t>(ct2 + step * static_cast<int>(Field(corners, 8, 4)));
    mlx90640->ct[4] = 400;

    const int32_t KsToScale = int32_t{1} << (Field(corners, 0, 4) + 8);
    const unsigned raw[4] = {Field(eeData[kWordKsTo01], 0, 8), Field(eeData[kWordKsTo01], 8, 8),
                             Field(eeData[kWordKsTo23], 0, 8), Field(eeData[kWordKsTo23], 8, 8)};
    for (int i = 0; i < 4; ++i) {
        mlx90640->ksTo[i] = SignedFieldFloat(raw[i], 8) / static_cast<float>(KsToScale);
    }
    mlx90640->ksTo[4] = -0.0002f;
}

void ExtractCPParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const int alphaScale = static_cast<int>(Field(eeData[kWordAlphaScales], 12, 4)) + 27;
    const int ktaScale1 = static_cast<int>(Field(eeData[kWordKScales], 4, 4)) + 8;
    const int kvScale = static_cast<int>(Field(eeData[kWordKScales], 8, 4));

    const uint16_t offsetWord = eeData[kWordCpOffset];
    const int offsetSP0 = SignedField(Field(offsetWord, 0, 10), 10);
    const int offsetSP1 = SignedField(Field(offsetWord, 10, 6), 6) + offsetSP0;

    const uint16_t alphaWord = eeData[kWordCpAlpha];
    const float alphaSP0 = DoubleScaled(SignedFieldFloat(Field(alphaWord, 0, 10), 10), alphaScale);
    const float ratio = SignedFieldFloat(Field(alphaWord, 10, 6), 6);
    const float ratioScaled = ratio * 0.0078125f;  // 2^-7
    const float factor = ratioScaled + 1.0f;
    const float alphaSP1 = factor * alphaSP0;

    const uint16_t kWord = eeData[kWordCpKtaKv];
    mlx90640->cpKta = DoubleScaled(SignedFieldFloat(Field(kWord, 0, 8), 8), ktaScale1);
    mlx90640->cpKv = DoubleScaled(SignedFieldFloat(Field(kWord, 8, 8), 8), kvScale);
    mlx90640->cpAlpha[0] = alphaSP0;
    mlx90640->cpAlpha[1] = alphaSP1;
    mlx90640->cpOffset[0] = static_cast<int16_t>(offsetSP0);
    mlx90640->cpOffset[1] = static_cast<int16_t>(offsetSP1);
}

void ExtractCILCParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const unsigned modeBit = (eeData[kWordCalibrationMode] & 0x0800u) >> 4;
    const uint16_t word = eeData[kWordChessCorrections];
    mlx90640->calibrationModeEE = static_cast<uint8_t>(modeBit ^ 0x80u);
    mlx90640->ilChessC[0] = SignedFieldFloat(Field(word, 0, 6), 6) * 0.0625f;
    mlx90640->ilChessC[1] = SignedFieldFloat(Field(word, 6, 5), 5) * 0.5f;
    mlx90640->ilChessC[2] = SignedFieldFloat(Field(word, 11, 5), 5) * 0.125f;
}

void ExtractAlphaParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const uint16_t scales = eeData[kWordAlphaScales];
    const unsigned accRemScale = Field(scales, 0, 4);
    const unsigned accColumnScale = Field(scales, 4, 4);
    const unsigned accRowScale = Field(scales, 8, 4);
    const int sensitivityExponent = static_cast<int>(Field(scales, 12, 4)) + 30;
    const int32_t alphaRef = eeData[kWordAlphaRef];
    int32_t accRow[kRows];
    int32_t accColumn[kColumns];
    ReadNibbleTable(eeData, kWordAlphaRowTable, kRows, accRow);
    ReadNibbleTable(eeData, kWordAlphaColumnTable, kColumns, accColumn);

    // The compensation pixels' share is the same for every pixel.
    const float cpSum = mlx90640->cpAlpha[0] + mlx90640->cpAlpha[1];
    const float cpWeighted = cpSum * mlx90640->tgc;
    const float cpShare = cpWeighted * 0.5f;
    const float remFactor = static_cast<float>(1 << accRemScale);

    float alphaTemp[kPixels];
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kColumns; ++j) {
            const int p = kColumns * i + j;
            const float own = SignedFieldFloat(Field(eeData[kPixelWordBase + p], 4, 6), 6);
            const float ownScaled = own * remFactor;
            const int32_t common =
                alphaRef + RowTerm(accRow[i], accRowScale) + RowTerm(accColumn[j], accColumnScale);
            const float raw = static_cast<float>(common) + ownScaled;
            const float sensitivity = DoubleScaled(raw, sensitivityExponent) - cpShare;
            alphaTemp[p] = static_cast<float>(0.000001 / static_cast<double>(sensitivity));
        }
    }
    const uint8_t alphaScale = SearchScale(PlainMaximum(alphaTemp), kAlphaThreshold);
    EncodeAlpha(alphaTemp, alphaScale, mlx90640->alpha);
    mlx90640->alphaScale = alphaScale;
}

void ExtractOffsetParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const uint16_t scales = eeData[kWordOffsetScales];
    const unsigned occRemScale = Field(scales, 0, 4);
    const unsigned occColumnScale = Field(scales, 4, 4);
    const unsigned occRowScale = Field(scales, 8, 4);
    const int32_t offsetRef = SignedField(eeData[kWordOffsetRef], 16);
    int32_t occRow[kRows];
    int32_t occColumn[kColumns];
    ReadNibbleTable(eeData, kWordOffsetRowTable, kRows, occRow);
    ReadNibbleTable(eeData, kWordOffsetColumnTable, kColumns, occColumn);

    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kColumns; ++j) {
            const int p = kColumns * i + j;
            const int32_t own = SignedField(Field(eeData[kPixelWordBase + p], 10, 6), 6);
            const int32_t sum = offsetRef + RowTerm(occRow[i], occRowScale) +
                                RowTerm(occColumn[j], occColumnScale) + RowTerm(own, occRemScale);
            // The field keeps the low 16 bits of the sum.
            mlx90640->offset[p] = static_cast<int16_t>(static_cast<uint16_t>(sum));
        }
    }
}

void ExtractKtaPixelParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const int8_t KtaRoCo =
        static_cast<int8_t>(SignedField(Field(eeData[kWordKtaEvenColumns], 8, 8), 8));
    const int8_t KtaReCo =
        static_cast<int8_t>(SignedField(Field(eeData[kWordKtaEvenColumns], 0, 8), 8));
    const int8_t KtaRoCe =
        static_cast<int8_t>(SignedField(Field(eeData[kWordKtaOddColumns], 8, 8), 8));
    const int8_t KtaReCe =
        static_cast<int8_t>(SignedField(Field(eeData[kWordKtaOddColumns], 0, 8), 8));
    const int8_t KtaRC[4] = {KtaRoCo, KtaRoCe, KtaReCo, KtaReCe};
    const int ktaScale1 = static_cast<int>(Field(eeData[kWordKScales], 4, 4)) + 8;
    const unsigned ktaScale2 = Field(eeData[kWordKScales], 0, 4);
    const float ownFactor = static_cast<float>(1 << ktaScale2);

    float ktaTemp[kPixels];
    for (int p = 0; p < kPixels; ++p) {
        const float own = SignedFieldFloat(Field(eeData[kPixelWordBase + p], 1, 3), 3);
        const float ownScaled = own * ownFactor;
        const float sum = ownScaled + static_cast<float>(KtaRC[ParityClass(p)]);
        ktaTemp[p] = DoubleScaled(sum, ktaScale1);
    }
    const uint8_t ktaScale = SearchScale(MagnitudeMaximum(ktaTemp), kKtaKvThreshold);
    EncodeSigned8(ktaTemp, ktaScale, mlx90640->kta);
    mlx90640->ktaScale = ktaScale;
}

void ExtractKvPixelParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    const uint16_t word = eeData[kWordKvClasses];
    const int8_t KvRoCo = static_cast<int8_t>(SignedField(Field(word, 12, 4), 4));
    const int8_t KvReCo = static_cast<int8_t>(SignedField(Field(word, 8, 4), 4));
    const int8_t KvRoCe = static_cast<int8_t>(SignedField(Field(word, 4, 4), 4));
    const int8_t KvReCe = static_cast<int8_t>(SignedField(Field(word, 0, 4), 4));
    const int8_t KvT[4] = {KvRoCo, KvRoCe, KvReCo, KvReCe};
    const int kvDivisorExponent = static_cast<int>(Field(eeData[kWordKScales], 8, 4));

    float kvTemp[kPixels];
    for (int p = 0; p < kPixels; ++p) {
        const float classValue = static_cast<float>(KvT[ParityClass(p)]);
        kvTemp[p] = DoubleScaled(classValue, kvDivisorExponent);
    }
    const uint8_t kvScale = SearchScale(MagnitudeMaximum(kvTemp), kKtaKvThreshold);
    EncodeSigned8(kvTemp, kvScale, mlx90640->kv);
    mlx90640->kvScale = kvScale;
}

int CheckAdjacentPixels(uint16_t pix1, uint16_t pix2) {
    const int32_t pixPosDif = static_cast<int32_t>(pix1) - static_cast<int32_t>(pix2);
    if (pixPosDif > -34 && pixPosDif < -30) {
        return MLX90640_ADJACENT_DEVIATING;
    }
    if (pixPosDif > -2 && pixPosDif < 2) {
        return MLX90640_ADJACENT_DEVIATING;
    }
    if (pixPosDif > 30 && pixPosDif < 34) {
        return MLX90640_ADJACENT_DEVIATING;
    }
    return 0;
}

namespace {

// First adjacent pair within one list, or 0.
int CheckListAdjacency(const uint16_t *list, int count) {
    for (int a = 0; a < count; ++a) {
        for (int b = a + 1; b < count; ++b) {
            const int warn = CheckAdjacentPixels(list[a], list[b]);
            if (warn != 0) {
                return warn;
            }
        }
    }
    return 0;
}

int CheckCrossAdjacency(const uint16_t *broken, int brokenCount, const uint16_t *outliers,
                        int outlierCount) {
    for (int a = 0; a < brokenCount; ++a) {
        for (int b = 0; b < outlierCount; ++b) {
            const int warn = CheckAdjacentPixels(broken[a], outliers[b]);
            if (warn != 0) {
                return warn;
            }
        }
    }
    return 0;
}

}  // namespace

int ExtractDeviatingPixels(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    for (int k = 0; k < MLX90640_BAD_PIXEL_LIST; ++k) {
        mlx90640->brokenPixels[k] = MLX90640_NO_PIXEL;
        mlx90640->outlierPixels[k] = MLX90640_NO_PIXEL;
    }
    uint16_t brokenPixCnt = 0;
    uint16_t outlierPixCnt = 0;
    uint16_t pixCnt = 0;
    // Stops right after the pixel that fills either list.
    do {
        const uint16_t word = eeData[kPixelWordBase + pixCnt];
        if (word == kBrokenPixelWord) {
            mlx90640->brokenPixels[brokenPixCnt++] = pixCnt;
        } else if ((word & kOutlierFlag) != 0) {
            mlx90640->outlierPixels[outlierPixCnt++] = pixCnt;
        }
        ++pixCnt;
    } while (pixCnt < kPixels && brokenPixCnt < MLX90640_BAD_PIXEL_LIST &&
             outlierPixCnt < MLX90640_BAD_PIXEL_LIST);

    if (brokenPixCnt > 4) {
        return MLX90640_TOO_MANY_BROKEN;
    }
    if (outlierPixCnt > 4) {
        return MLX90640_TOO_MANY_OUTLIERS;
    }
    if (brokenPixCnt + outlierPixCnt > 4) {
        return MLX90640_TOO_MANY_DEVIATING;
    }
    int warn = CheckListAdjacency(mlx90640->brokenPixels, brokenPixCnt);
    if (warn == 0) {
        warn = CheckListAdjacency(mlx90640->outlierPixels, outlierPixCnt);
    }
    if (warn == 0) {
        warn = CheckCrossAdjacency(mlx90640->brokenPixels, brokenPixCnt, mlx90640->outlierPixels,
                                   outlierPixCnt);
    }
    return warn;
}

int MLX90640_ExtractParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640) {
    ExtractVDDParameters(eeData, mlx90640);
    ExtractPTATParameters(eeData, mlx90640);
    ExtractGainParameters(eeData, mlx90640);
    ExtractTgcParameters(eeData, mlx90640);
    ExtractResolutionParameters(eeData, mlx90640);
    ExtractKsTaParameters(eeData, mlx90640);
    ExtractKsToParameters(eeData, mlx90640);
    ExtractCPParameters(eeData, mlx90640);
    ExtractAlphaParameters(eeData, mlx90640);  // reads tgc and cpAlpha from above
    ExtractOffsetParameters(eeData, mlx90640);
    ExtractKtaPixelParameters(eeData, mlx90640);
    ExtractKvPixelParameters(eeData, mlx90640);
    ExtractCILCParameters(eeData, mlx90640);
    const int error = ExtractDeviatingPixels(eeData, mlx90640);
    return error;
}
