// The simulated sensor's factory calibration: the ground truth from which both
// its EEPROM image and its physical behaviour are derived. Fields hold the
// integers the EEPROM stores; the real-number values they stand for are
// worked out here in double precision, independently of the sensor library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "grid/grid.h"

namespace calvendra::sim {

constexpr int kRows = grid::kRows;
constexpr int kColumns = grid::kColumns;
constexpr int kPixels = grid::kPixels;
constexpr int kEepromWords = grid::kEepromWords;
constexpr int kAuxWords = 64;

using EepromImage = std::array<std::uint16_t, kEepromWords>;

struct CalibrationOptions {
    std::uint32_t device_seed = 0x5eed;  // per-pixel variation of this unit
    bool calibrated_in_chess = true;     // reading pattern of the calibration
    int resolution_ee = 2;               // resolution code of the calibration
    std::vector<int> broken_pixels;      // pixel words of 0
    std::vector<int> outlier_pixels;     // pixel words with bit 0 set
};

// EEPROM fields, each as the signed or unsigned integer its bits hold.
struct Calibration {
    bool calibrated_in_chess;
    int alpha_ptat_code;  // word 16, 12-15
    int occ_row_scale, occ_column_scale, occ_rem_scale;
    int offset_ref;  // word 17
    std::array<int, kRows> occ_row;
    std::array<int, kColumns> occ_column;
    int alpha_exponent;  // word 32, 12-15
    int acc_row_scale, acc_column_scale, acc_rem_scale;
    int alpha_ref;  // word 33
    std::array<int, kRows> acc_row;
    std::array<int, kColumns> acc_column;
    int gain_ee;
    int vptat25;
    int kt_ptat_code, kv_ptat_code;  // word 50
    int kvdd_code, vdd25_code;       // word 51: signed high byte, unsigned low byte
    std::array<int, 4> kv_class;     // by parity class 2 * (row & 1) + (column & 1)
    int il_chess_code[3];            // word 53
    std::array<int, 4> kta_class;    // words 54 and 55, by parity class
    int kta_rem_scale, kta_exponent, kv_exponent, resolution_ee;  // word 56
    int cp_alpha_code, cp_alpha_ratio_code;                       // word 57
    int cp_offset_code, cp_offset_delta_code;                     // word 58
    int cp_kta_code, cp_kv_code;                                  // word 59
    int tgc_code, ks_ta_code;                                     // word 60
    int ks_to_code[4];                                            // words 61, 62
    int ks_to_exponent, ct2_steps, ct3_steps, step_code;          // word 63
    // Per pixel: offset, sensitivity and Kta parts of the pixel word.
    std::array<int, kPixels> offset_part, alpha_part, kta_part;
    std::array<bool, kPixels> broken, outlier;
};

// The real-number values of the calibration, as the physics uses them.
struct PhysicalCalibration {
    double kvdd, vdd25, kv_ptat, kt_ptat, vptat25, alpha_ptat, gain_ee;
    double tgc, cp_kta, cp_kv, ks_ta;
    double ks_to[5];
    double ct[5];
    double cp_alpha[2], cp_offset[2];
    double il_chess[3];
    bool calibrated_in_chess;
    int resolution_ee;
    // Per pixel: the compensated sensitivity S, offset, Kta and Kv.
    std::array<double, kPixels> sensitivity, offset, kta, kv;
};

Calibration make_calibration(const CalibrationOptions &options);
EepromImage encode_eeprom(const Calibration &calibration);
PhysicalCalibration physical_values(const Calibration &calibration);

// Parity class of a pixel: 0 even row even column, 1 even row odd column,
// 2 odd row even column, 3 odd row odd column.
inline int parity_class(int pixel) {
    return 2 * ((pixel / kColumns) & 1) + (pixel & 1);
}

// Whether a pixel belongs to the sub-page in the chess or interleaved pattern.
inline bool in_sub_page(int pixel, int sub_page, bool chess) {
    int row = pixel / kColumns, column = pixel % kColumns;
    return ((chess ? row + column : row) & 1) == sub_page;
}

// The pixels of a sub-page in either pattern, in increasing order: what the
// per-measurement loops walk instead of testing all 768.
using SubPagePixels = std::array<std::uint16_t, kPixels / 2>;
const SubPagePixels &sub_page_pixels(int sub_page, bool chess);

}  // namespace calvendra::sim
