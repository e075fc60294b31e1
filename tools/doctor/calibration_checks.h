// Calibration: the EEPROM copy, the extraction status in words, and the
// broken and outlier pixels by row and column.
#ifndef CALVENDRA_TOOLS_DOCTOR_CALIBRATION_CHECKS_H
#define CALVENDRA_TOOLS_DOCTOR_CALIBRATION_CHECKS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "doctor/report.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::doctor {

using EepromImage = std::array<std::uint16_t, MLX90640_EEPROM_WORDS>;

// "pixel 100 (row 3, column 4)" for each entry of a bad-pixel list.
std::vector<std::string> pixel_positions(const std::uint16_t *list);

// What an extraction status means, in a sentence.
std::string extraction_meaning(int status);

// The EEPROM copy (`dump_status` from the library), then, when the copy is
// usable, the extraction (`extraction_status`) and the deviating pixels.
std::vector<Check> calibration_checks(int dump_status, const EepromImage &eeprom,
                                      int extraction_status, const paramsMLX90640 &params);

}  // namespace calvendra::doctor

#endif
