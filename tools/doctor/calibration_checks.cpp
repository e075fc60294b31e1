/*
 * Turns the copy of the sensor's EEPROM and the calibration decoded from it into checks for the
 * report. calibration_checks() works in stages: a failed or blank copy ends it after one failed
 * check, since nothing decoded from such data has a meaning. Otherwise extraction_check() gives
 * the verdict on the decoding, and the deviating pixels are listed for information. Copying and
 * decoding are the caller's work; the code here only reads their results.
 */
#include "doctor/calibration_checks.h"

#include <algorithm>

#include "grid/grid.h"
#include "sensor/eeprom_verdict.h"

namespace calvendra::doctor {
namespace {

constexpr int kColumns = grid::kColumns;

std::string join(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

bool all_words(const EepromImage &eeprom, std::uint16_t value) {
    return std::all_of(eeprom.begin(), eeprom.end(),
                       [value](std::uint16_t w) { return w == value; });
}

const char *kSensorOutsideLimits =
    "the viewer still repairs every listed pixel from its neighbours, but the sensor is "
    "outside the limits its calibration allows; expect blemishes at those places, and "
    "replace the sensor if they matter";

const char *kSensorRefused =
    "the scan of the calibration stopped at a fifth pixel of one kind, so deviating pixels "
    "beyond it are not listed and go unrepaired: the Python package refuses this sensor "
    "(strict=False uses it anyway) and the viewer shows those pixels as they come; replace "
    "the sensor";

// The severity comes from sensor::eeprom_verdict() and the wording from extraction_meaning(), so a
// new status has to be handled in both.
Check extraction_check(int status) {
    const sensor::EepromVerdict verdict = sensor::eeprom_verdict(status);
    const std::string detail =
        extraction_meaning(status) + " (" + sensor::eeprom_verdict_name(verdict) + ")";
    switch (verdict) {
        case sensor::EepromVerdict::usable:
            return {"extraction", Verdict::pass, detail, ""};
        case sensor::EepromVerdict::usable_with_warnings:
            return {"extraction", Verdict::warn, detail, kSensorOutsideLimits};
        case sensor::EepromVerdict::refused:
            // Leaves the switch for the failure below, which thus also catches a verdict that has
            // no case here.
            break;
    }
    return {"extraction", Verdict::fail, detail, kSensorRefused};
}

}  // namespace

// Stops at the first MLX90640_NO_PIXEL or at the list's full length, so a full list needs no end
// mark. Rows and columns count from 0: with 32 columns, pixel 767 is row 23, column 31.
std::vector<std::string> pixel_positions(const std::uint16_t *list) {
    std::vector<std::string> positions;
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST && list[i] != MLX90640_NO_PIXEL; i++) {
        positions.push_back("pixel " + std::to_string(list[i]) + " (row " +
                            std::to_string(list[i] / kColumns) + ", column " +
                            std::to_string(list[i] % kColumns) + ")");
    }
    return positions;
}

std::string extraction_meaning(int status) {
    switch (status) {
        case 0:
            return "calibration decoded; at most four deviating pixels, none next to another";
        case MLX90640_TOO_MANY_BROKEN:
            return "status -3: the EEPROM marks more than four pixels as broken (the scan "
                   "stops at the fifth, so there may be more)";
        case MLX90640_TOO_MANY_OUTLIERS:
            return "status -4: the EEPROM marks more than four pixels as outliers (the scan "
                   "stops at the fifth, so there may be more)";
        case MLX90640_TOO_MANY_DEVIATING:
            // Neither kind need be over its own limit of four: three broken pixels and two
            // outliers already make five.
            return "status -5: five or more broken and outlier pixels in all";
        case MLX90640_ADJACENT_DEVIATING:
            return "status -6: two deviating pixels are neighbours (the same row or the rows "
                   "above and below), so one cannot be repaired from the other";
        default:
            return "status " + std::to_string(status) + ", not one the library gives";
    }
}

std::vector<Check> calibration_checks(int dump_status, const EepromImage &eeprom,
                                      int extraction_status, const paramsMLX90640 &params) {
    std::vector<Check> checks;
    // Tested before the contents, because after a failed copy the words need not be what the
    // sensor holds.
    if (dump_status != 0) {
        checks.push_back({"eeprom", Verdict::fail,
                          "the EEPROM copy failed (status " + std::to_string(dump_status) + ")",
                          "the sensor stopped answering after the device check: check the "
                          "wiring and the supply"});
        return checks;
    }
    // A copy can succeed and still carry nothing, as when a stuck data line gives the same bits
    // throughout. A single differing word is enough to get past this test.
    if (all_words(eeprom, 0x0000) || all_words(eeprom, 0xFFFF)) {
        // All words are equal here, so the first one tells which case it is.
        const char *what = eeprom[0] == 0 ? "zeros" : "0xFFFF";
        checks.push_back(
            {"eeprom", Verdict::fail,
             std::string("the EEPROM copy reads only ") + what + ": no calibration to decode",
             Fix("the data line is stuck, the sensor is damaged, or the device at 0x33 is not "
                 "this sensor: check SDA and its pull-up, power the sensor off and on, and see "
                 "what answers on the bus:",
                 {"sudo i2cdetect -y 1"})});
        return checks;
    }
    checks.push_back({"eeprom", Verdict::pass, "832 words copied", ""});

    const auto broken = pixel_positions(params.brokenPixels);
    const auto outliers = pixel_positions(params.outlierPixels);
    checks.push_back(extraction_check(extraction_status));

    // Put together in parts: with pixel 33 broken and no outliers it ends as "broken: pixel 33
    // (row 1, column 1); the viewer repairs them".
    std::string detail = broken.empty() && outliers.empty() ? "none" : "";
    if (!broken.empty()) {
        detail += "broken: " + join(broken);
    }
    if (!outliers.empty()) {
        detail += std::string(broken.empty() ? "" : "; ") + "outliers: " + join(outliers);
    }
    if (!broken.empty() || !outliers.empty()) {
        detail += "; the viewer repairs them";
    }
    // Passes even with pixels listed; whether they are too many or too close together is for the
    // extraction check to say.
    checks.push_back({"deviating-pixels", Verdict::pass, detail, ""});
    return checks;
}

}  // namespace calvendra::doctor
