/*
 * Invents a sensor's calibration from a seed and expresses it in two forms. make_calibration fills
 * a set of integer codes; encode_eeprom packs them into the bit fields of the EEPROM image, and
 * physical_values scales the same codes into floating-point quantities. The two forms must
 * describe the same sensor, so a change to a code's scale or meaning has to be made in both.
 * Separately, sub_page_pixels lists which pixels belong to each sub-page in either readout
 * pattern.
 */
#include "calvendra_sim/calibration.h"

#include <cmath>
#include <random>

namespace calvendra::sim {
namespace {

// Deterministic small integers on every platform (the standard distributions
// are not specified bit for bit; the engine is).
class Variation {
  public:
    explicit Variation(std::uint32_t seed) : engine_(seed) {}
    // Both ends are included, and hi must not be below lo. Each call uses up one engine value, so
    // the order of calls is part of what a seed means.
    int between(int lo, int hi) { return lo + static_cast<int>(engine_() % (hi - lo + 1)); }

  private:
    std::mt19937 engine_;
};

// Keeps the low bits of the value, which stores negatives in two's complement: field(-3, 6, 10) is
// 61 << 10, or 0xF400. A value too wide for its field loses its upper bits without notice.
std::uint16_t field(int value, int width, int shift) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(value) & ((1u << width) - 1))
                                      << shift);
}

template <std::size_t N>
void put_nibbles(EepromImage &ee, int first_word, const std::array<int, N> &entries) {
    for (std::size_t k = 0; k < N; ++k) {
        // Four entries share a word, the first in the lowest bits: entry 5 lands in bits 4 to 7 of
        // the second word. The words must start at zero because entries are ORed in, and an entry
        // must lie within -8 to 7.
        ee[first_word + k / 4] |= field(entries[k], 4, 4 * static_cast<int>(k % 4));
    }
}

// A smooth bowl over the array (vignetting) plus a little per-unit scatter.
template <std::size_t N>
std::array<int, N> bowl(Variation &v, int depth) {
    std::array<int, N> out{};
    const double centre = (N - 1) / 2.0;
    for (std::size_t k = 0; k < N; ++k) {
        double x = (k - centre) / centre;
        // Runs from about depth / 2 in the middle to -depth / 2 at both ends. Depth 8 with the
        // scatter stays within -5 to 5, which still fits the signed nibble it is stored in.
        out[k] = static_cast<int>(std::lround(depth * (0.5 - x * x))) + v.between(-1, 1);
    }
    return out;
}

std::uint16_t pixel_word(const Calibration &c, int p) {
    if (c.broken[p]) {
        return 0;
    }
    // Offset -3, alpha 5 and kta 1 give 0xF400 | 0x0050 | 0x0002 = 0xF452; marking the pixel as an
    // outlier sets bit 0 and makes it 0xF453.
    return field(c.offset_part[p], 6, 10) | field(c.alpha_part[p], 6, 4) |
           field(c.kta_part[p], 3, 1) | (c.outlier[p] ? 1 : 0);
}

}  // namespace

// The random draws are made in a fixed order: offset rows and columns, sensitivity rows and
// columns, then three per pixel. Adding, removing or moving one changes everything drawn after it
// for the same seed.
Calibration make_calibration(const CalibrationOptions &options) {
    Variation v(options.device_seed);
    Calibration c{};
    c.calibrated_in_chess = options.calibrated_in_chess;
    c.alpha_ptat_code = 4;  // alphaPTAT 9
    c.occ_row_scale = 2;
    c.occ_column_scale = 2;
    c.occ_rem_scale = 0;
    c.offset_ref = -62;
    for (int &e : c.occ_row)
        e = v.between(-4, 4);
    for (int &e : c.occ_column)
        e = v.between(-5, 5);
    c.alpha_exponent = 8;  // sensitivities near 1.2e-7 counts per K^4
    c.acc_row_scale = 8;
    c.acc_column_scale = 8;
    c.acc_rem_scale = 6;
    c.alpha_ref = 33000;
    c.acc_row = bowl<kRows>(v, 6);
    c.acc_column = bowl<kColumns>(v, 8);
    c.gain_ee = 6100;
    c.vptat25 = 12273;
    c.kt_ptat_code = 338;  // 42.25 counts per degree
    c.kv_ptat_code = 10;   // 0.0024 per volt
    c.kvdd_code = -100;    // -3200 counts per volt
    c.vdd25_code = 104;    // -13056 counts at 3.3 V
    c.kv_class = {5, 4, 6, 5};
    c.il_chess_code[0] = 24;  // 1.5
    c.il_chess_code[1] = 10;  // 5.0: large enough to see when it is missed
    c.il_chess_code[2] = 12;  // 1.5
    c.kta_class = {80, 84, 77, 82};
    c.kta_rem_scale = 2;
    c.kta_exponent = 6;
    c.kv_exponent = 4;
    // The EEPROM has two bits for this, so the mask keeps the code and the encoded word in
    // agreement.
    c.resolution_ee = options.resolution_ee & 3;
    c.cp_alpha_code = 155;
    c.cp_alpha_ratio_code = 12;
    c.cp_offset_code = -75;
    c.cp_offset_delta_code = -3;
    c.cp_kta_code = 66;
    c.cp_kv_code = 5;
    c.tgc_code = 16;     // tgc 0.5
    c.ks_ta_code = -16;  // -0.002 per degree
    c.ks_to_code[0] = -66;
    c.ks_to_code[1] = -105;
    c.ks_to_code[2] = -92;
    c.ks_to_code[3] = -79;
    c.ks_to_exponent = 9;
    c.step_code = 2;  // 20 degree steps: corners at 80 and 160
    c.ct2_steps = 4;
    c.ct3_steps = 4;
    for (int p = 0; p < kPixels; ++p) {
        c.offset_part[p] = v.between(-12, 12);
        c.alpha_part[p] = v.between(-20, 20);
        c.kta_part[p] = v.between(-3, 3);
        if (c.offset_part[p] == 0 && c.alpha_part[p] == 0 && c.kta_part[p] == 0) {
            c.kta_part[p] = 1;  // an all-zero word would mark the pixel broken
        }
    }
    // Marked only after all draws, so choosing broken or outlier pixels leaves the other pixels'
    // values as they were. Indices outside the array are ignored.
    for (int p : options.broken_pixels) {
        if (p >= 0 && p < kPixels)
            c.broken[p] = true;
    }
    for (int p : options.outlier_pixels) {
        // Broken wins over outlier, which is why the broken pixels are marked first.
        if (p >= 0 && p < kPixels && !c.broken[p])
            c.outlier[p] = true;
    }
    return c;
}

EepromImage encode_eeprom(const Calibration &c) {
    EepromImage ee{};
    // Words the decoding ignores: device identification and production data.
    for (int w = 0; w < 16; ++w) {
        ee[w] = static_cast<std::uint16_t>(0x1000 + 0x0123 * w);
    }
    // The flag is stored inverted: a clear bit 11 means calibrated in chess. The filler for this
    // word, 0x1B5E, already has the bit set, so it must be cleared first.
    ee[10] = static_cast<std::uint16_t>((ee[10] & ~0x0800) | (c.calibrated_in_chess ? 0 : 0x0800));
    ee[16] = field(c.alpha_ptat_code, 4, 12) | field(c.occ_row_scale, 4, 8) |
             field(c.occ_column_scale, 4, 4) | field(c.occ_rem_scale, 4, 0);
    ee[17] = field(c.offset_ref, 16, 0);
    put_nibbles(ee, 18, c.occ_row);
    put_nibbles(ee, 24, c.occ_column);
    ee[32] = field(c.alpha_exponent, 4, 12) | field(c.acc_row_scale, 4, 8) |
             field(c.acc_column_scale, 4, 4) | field(c.acc_rem_scale, 4, 0);
    ee[33] = field(c.alpha_ref, 16, 0);
    put_nibbles(ee, 34, c.acc_row);
    put_nibbles(ee, 40, c.acc_column);
    ee[48] = field(c.gain_ee, 16, 0);
    ee[49] = field(c.vptat25, 16, 0);
    ee[50] = field(c.kv_ptat_code, 6, 10) | field(c.kt_ptat_code, 10, 0);
    // Codes -100 and 104 become 0x9C and 0x68, giving 0x9C68.
    ee[51] = field(c.kvdd_code, 8, 8) | field(c.vdd25_code, 8, 0);
    // From the top nibble down the classes go 0, 2, 1, 3, not in numerical order; words 54 and 55
    // likewise pair 0 with 2 and 1 with 3.
    ee[52] = field(c.kv_class[0], 4, 12) | field(c.kv_class[2], 4, 8) | field(c.kv_class[1], 4, 4) |
             field(c.kv_class[3], 4, 0);
    ee[53] = field(c.il_chess_code[2], 5, 11) | field(c.il_chess_code[1], 5, 6) |
             field(c.il_chess_code[0], 6, 0);
    ee[54] = field(c.kta_class[0], 8, 8) | field(c.kta_class[2], 8, 0);
    ee[55] = field(c.kta_class[1], 8, 8) | field(c.kta_class[3], 8, 0);
    ee[56] = field(c.resolution_ee, 2, 12) | field(c.kv_exponent, 4, 8) |
             field(c.kta_exponent, 4, 4) | field(c.kta_rem_scale, 4, 0);
    ee[57] = field(c.cp_alpha_ratio_code, 6, 10) | field(c.cp_alpha_code, 10, 0);
    ee[58] = field(c.cp_offset_delta_code, 6, 10) | field(c.cp_offset_code, 10, 0);
    ee[59] = field(c.cp_kv_code, 8, 8) | field(c.cp_kta_code, 8, 0);
    ee[60] = field(c.ks_ta_code, 8, 8) | field(c.tgc_code, 8, 0);
    ee[61] = field(c.ks_to_code[1], 8, 8) | field(c.ks_to_code[0], 8, 0);
    ee[62] = field(c.ks_to_code[3], 8, 8) | field(c.ks_to_code[2], 8, 0);
    ee[63] = field(c.step_code, 2, 12) | field(c.ct3_steps, 4, 8) | field(c.ct2_steps, 4, 4) |
             field(c.ks_to_exponent, 4, 0);
    for (int p = 0; p < kPixels; ++p) {
        // Pixel words follow the 64 header words in pixel order, row by row.
        ee[64 + p] = pixel_word(c, p);
    }
    return ee;
}

PhysicalCalibration physical_values(const Calibration &c) {
    PhysicalCalibration f{};
    f.kvdd = c.kvdd_code * 32.0;
    // The stored byte is offset: 104 gives (104 - 256) * 32 - 8192 = -13056.
    f.vdd25 = (c.vdd25_code - 256) * 32.0 - 8192.0;
    f.kv_ptat = c.kv_ptat_code / 4096.0;
    f.kt_ptat = c.kt_ptat_code / 8.0;
    f.vptat25 = c.vptat25;
    f.alpha_ptat = c.alpha_ptat_code / 4.0 + 8.0;
    f.gain_ee = c.gain_ee;
    f.tgc = c.tgc_code / 32.0;
    f.ks_ta = c.ks_ta_code / 8192.0;
    const double ks_to_divisor = std::ldexp(1.0, c.ks_to_exponent + 8);
    for (int i = 0; i < 4; ++i)
        f.ks_to[i] = c.ks_to_code[i] / ks_to_divisor;
    // Has no code in Calibration and is not written to the EEPROM, as with the fixed corner
    // temperatures -40, 0 and 400 below.
    f.ks_to[4] = -0.0002;
    const int step = 10 * c.step_code;
    f.ct[0] = -40;
    f.ct[1] = 0;
    f.ct[2] = step * c.ct2_steps;
    f.ct[3] = f.ct[2] + step * c.ct3_steps;
    f.ct[4] = 400;
    const double kta_divisor = std::ldexp(1.0, c.kta_exponent + 8);
    const double kv_divisor = std::ldexp(1.0, c.kv_exponent);
    f.cp_kta = c.cp_kta_code / kta_divisor;
    f.cp_kv = c.cp_kv_code / kv_divisor;
    f.cp_alpha[0] = c.cp_alpha_code / std::ldexp(1.0, c.alpha_exponent + 27);
    // The second sub-page's value is stored as a ratio to the first: code 12 makes it 1 + 12 / 128
    // = 1.09375 times as large.
    f.cp_alpha[1] = f.cp_alpha[0] * (1.0 + c.cp_alpha_ratio_code / 128.0);
    f.cp_offset[0] = c.cp_offset_code;
    f.cp_offset[1] = c.cp_offset_code + c.cp_offset_delta_code;
    f.il_chess[0] = c.il_chess_code[0] / 16.0;
    f.il_chess[1] = c.il_chess_code[1] / 2.0;
    f.il_chess[2] = c.il_chess_code[2] / 8.0;
    f.calibrated_in_chess = c.calibrated_in_chess;
    f.resolution_ee = c.resolution_ee;
    // The compensation pixel's part, averaged over both sub-pages and weighted by tgc, is taken
    // off every pixel's sensitivity below.
    const double cp_share = f.tgc * (f.cp_alpha[0] + f.cp_alpha[1]) / 2.0;
    for (int p = 0; p < kPixels; ++p) {
        const int i = p / kColumns, j = p % kColumns;
        // A broken pixel's word is 0: its calibration is what the tables alone give.
        const int a = c.broken[p] ? 0 : c.alpha_part[p];
        const int o = c.broken[p] ? 0 : c.offset_part[p];
        const int k = c.broken[p] ? 0 : c.kta_part[p];
        // The reference, row, column and pixel parts are summed as integers scaled by their own
        // powers of two, then divided once. With exponent 8 the divisor is 2^38, so the reference
        // 33000 alone gives about 1.2e-7.
        f.sensitivity[p] =
            (c.alpha_ref + std::ldexp(c.acc_row[i], c.acc_row_scale) +
             std::ldexp(c.acc_column[j], c.acc_column_scale) + std::ldexp(a, c.acc_rem_scale)) /
                std::ldexp(1.0, c.alpha_exponent + 30) -
            cp_share;
        // Reference -62, row 3 and column -2 at scale 2, and pixel part 5 at scale 0 give -62 + 12
        // - 8 + 5 = -53.
        f.offset[p] = c.offset_ref + std::ldexp(c.occ_row[i], c.occ_row_scale) +
                      std::ldexp(c.occ_column[j], c.occ_column_scale) +
                      std::ldexp(o, c.occ_rem_scale);
        // Class code 80 with pixel part 1 at scale 2 gives 84 / 16384, about 0.0051.
        f.kta[p] = (c.kta_class[parity_class(p)] + std::ldexp(k, c.kta_rem_scale)) / kta_divisor;
        f.kv[p] = c.kv_class[parity_class(p)] / kv_divisor;
    }
    return f;
}

const SubPagePixels &sub_page_pixels(int sub_page, bool chess) {
    // Built on the first call and kept until exit, so the returned reference stays valid. Each
    // list holds its pixels in ascending order.
    static const auto lists = [] {
        std::array<std::array<SubPagePixels, 2>, 2> made{};  // [chess][sub-page]
        for (int pattern = 0; pattern < 2; ++pattern) {
            for (int page = 0; page < 2; ++page) {
                int n = 0;
                for (int p = 0; p < kPixels; ++p) {
                    if (in_sub_page(p, page, pattern != 0))
                        made[pattern][page][n++] = static_cast<std::uint16_t>(p);
                }
            }
        }
        return made;
    }();
    // Only the lowest bit of sub_page counts, so the lookup stays inside the table for any value.
    return lists[chess ? 1 : 0][sub_page & 1];
}

}  // namespace calvendra::sim
