// Test helpers: an encoder that puts chosen field values into the EEPROM word
// map, a plausible sensor image, and a field-by-field view of the record.
#ifndef CALVENDRA_TESTS_EEPROM_BUILDER_H
#define CALVENDRA_TESTS_EEPROM_BUILDER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra_test {

using Eeprom = std::array<uint16_t, MLX90640_EEPROM_WORDS>;
using Frame = std::array<uint16_t, MLX90640_FRAME_WORDS>;

// Writes the low `width` bits of value (two's complement for negatives) into
// bits shift .. shift + width - 1 of the word, leaving the other bits alone.
inline void Put(Eeprom &ee, int word, int shift, int width, int value) {
    const unsigned mask = ((1u << width) - 1u) << shift;
    const unsigned bits = (static_cast<unsigned>(value) << shift) & mask;
    ee[word] = static_cast<uint16_t>((ee[word] & ~mask) | bits);
}

// Pixel word fields: offset part, sensitivity part, Kta part, outlier flag.
inline uint16_t PixelWord(int offsetPart, int alphaPart, int ktaPart, bool outlier) {
    const unsigned word = ((static_cast<unsigned>(offsetPart) & 0x3Fu) << 10) |
                          ((static_cast<unsigned>(alphaPart) & 0x3Fu) << 4) |
                          ((static_cast<unsigned>(ktaPart) & 0x7u) << 1) | (outlier ? 1u : 0u);
    return static_cast<uint16_t>(word);
}

inline void PutNibbleTable(Eeprom &ee, int firstWord, const std::vector<int> &entries) {
    for (size_t k = 0; k < entries.size(); ++k) {
        Put(ee, firstWord + static_cast<int>(k / 4), 4 * static_cast<int>(k % 4), 4, entries[k]);
    }
}

// A healthy sensor with realistic constants and gentle pixel-to-pixel spread,
// chess calibration, resolution code 2, no deviating pixels.
inline Eeprom PlausibleEeprom() {
    Eeprom ee{};
    Put(ee, 16, 12, 4, 4);    // alphaPTAT = 9
    Put(ee, 16, 8, 4, 2);     // occRowScale
    Put(ee, 16, 4, 4, 2);     // occColumnScale
    Put(ee, 16, 0, 4, 1);     // occRemScale
    Put(ee, 17, 0, 16, -70);  // offsetRef
    std::vector<int> occRow(24), occColumn(32), accRow(24), accColumn(32);
    for (int i = 0; i < 24; ++i) {
        occRow[i] = (i * 5) % 11 - 5;
        accRow[i] = (i * 3) % 9 - 4;
    }
    for (int j = 0; j < 32; ++j) {
        occColumn[j] = (j * 7) % 13 - 6;
        accColumn[j] = (j * 5) % 7 - 3;
    }
    PutNibbleTable(ee, 18, occRow);
    PutNibbleTable(ee, 24, occColumn);
    Put(ee, 32, 12, 4, 8);  // sensitivities / 2^38, compensation pixels / 2^35
    Put(ee, 32, 8, 4, 8);   // accRowScale
    Put(ee, 32, 4, 4, 8);   // accColumnScale
    Put(ee, 32, 0, 4, 6);   // accRemScale
    ee[33] = 33000;         // alphaRef
    PutNibbleTable(ee, 34, accRow);
    PutNibbleTable(ee, 40, accColumn);
    ee[48] = 6000;            // gainEE
    ee[49] = 12000;           // vPTAT25
    Put(ee, 50, 10, 6, 20);   // KvPTAT = 20 / 4096
    Put(ee, 50, 0, 10, 336);  // KtPTAT = 42
    Put(ee, 51, 8, 8, -100);  // kVdd = -3200
    Put(ee, 51, 0, 8, 106);   // vdd25 = -12992
    ee[52] = 0x3224;          // Kv classes 3, 2, 2, 4 (/ 8)
    Put(ee, 53, 0, 6, 5);     // ilChessC
    Put(ee, 53, 6, 5, -3);
    Put(ee, 53, 11, 5, 4);
    Put(ee, 54, 8, 8, 40);  // Kta classes
    Put(ee, 54, 0, 8, 36);
    Put(ee, 55, 8, 8, 38);
    Put(ee, 55, 0, 8, 34);
    Put(ee, 56, 12, 2, 2);    // resolutionEE
    Put(ee, 56, 8, 4, 3);     // Kv divisor 2^3
    Put(ee, 56, 4, 4, 4);     // Kta divisor 2^12
    Put(ee, 56, 0, 4, 2);     // ktaScale2
    Put(ee, 57, 0, 10, 137);  // cpAlpha[0] = 137 / 2^35
    Put(ee, 57, 10, 6, 5);    // cpAlpha ratio
    Put(ee, 58, 0, 10, -60);  // cpOffset[0]
    Put(ee, 58, 10, 6, 3);    // cpOffset difference
    Put(ee, 59, 0, 8, 20);    // cpKta
    Put(ee, 59, 8, 8, 4);     // cpKv
    Put(ee, 60, 0, 8, 16);    // tgc = 0.5
    Put(ee, 60, 8, 8, -16);   // KsTa = -16 / 8192
    Put(ee, 61, 0, 8, -100);  // ksTo / 2^17
    Put(ee, 61, 8, 8, -102);
    Put(ee, 62, 0, 8, -104);
    Put(ee, 62, 8, 8, -106);
    Put(ee, 63, 12, 2, 2);  // step 20
    Put(ee, 63, 8, 4, 10);  // ct[3] = 100 + 200
    Put(ee, 63, 4, 4, 5);   // ct[2] = 100
    Put(ee, 63, 0, 4, 9);   // KsToScale 2^17
    for (int p = 0; p < MLX90640_PIXEL_COUNT; ++p) {
        ee[64 + p] = PixelWord((p * 7) % 17 - 8, (p * 11) % 21 - 10, (p * 3) % 5 - 2, false);
    }
    return ee;
}

// Every field of the record as bytes, in declaration order, without padding.
inline std::string RecordBytes(const paramsMLX90640 &r) {
    std::string out;
    auto add = [&out](const void *field, size_t size) {
        out.append(static_cast<const char *>(field), size);
    };
    add(&r.kVdd, sizeof r.kVdd);
    add(&r.vdd25, sizeof r.vdd25);
    add(&r.KvPTAT, sizeof r.KvPTAT);
    add(&r.KtPTAT, sizeof r.KtPTAT);
    add(&r.vPTAT25, sizeof r.vPTAT25);
    add(&r.alphaPTAT, sizeof r.alphaPTAT);
    add(&r.gainEE, sizeof r.gainEE);
    add(&r.tgc, sizeof r.tgc);
    add(&r.cpKv, sizeof r.cpKv);
    add(&r.cpKta, sizeof r.cpKta);
    add(&r.resolutionEE, sizeof r.resolutionEE);
    add(&r.calibrationModeEE, sizeof r.calibrationModeEE);
    add(&r.KsTa, sizeof r.KsTa);
    add(r.ksTo, sizeof r.ksTo);
    add(r.ct, sizeof r.ct);
    add(r.alpha, sizeof r.alpha);
    add(&r.alphaScale, sizeof r.alphaScale);
    add(r.offset, sizeof r.offset);
    add(r.kta, sizeof r.kta);
    add(&r.ktaScale, sizeof r.ktaScale);
    add(r.kv, sizeof r.kv);
    add(&r.kvScale, sizeof r.kvScale);
    add(r.cpAlpha, sizeof r.cpAlpha);
    add(r.cpOffset, sizeof r.cpOffset);
    add(r.ilChessC, sizeof r.ilChessC);
    add(r.brokenPixels, sizeof r.brokenPixels);
    add(r.outlierPixels, sizeof r.outlierPixels);
    return out;
}

// Extraction into a record that first held the given byte everywhere.
inline paramsMLX90640 Extract(const Eeprom &ee, unsigned char fill = 0xA5, int *status = nullptr) {
    paramsMLX90640 record;
    std::memset(&record, fill, sizeof record);
    const int result = MLX90640_ExtractParameters(ee.data(), &record);
    if (status != nullptr) {
        *status = result;
    }
    return record;
}

inline uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace calvendra_test

#endif  // CALVENDRA_TESTS_EEPROM_BUILDER_H
