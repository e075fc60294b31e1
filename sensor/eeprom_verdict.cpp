/*
 * Sorts the status of the calibration extraction into three verdicts and gives each verdict its
 * text; a status it does not know counts as refused.
 */
#include "sensor/eeprom_verdict.h"

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::sensor {

EepromVerdict eeprom_verdict(int extraction_status) {
    switch (extraction_status) {
        case 0:
            return EepromVerdict::usable;
        case MLX90640_TOO_MANY_DEVIATING:
        case MLX90640_ADJACENT_DEVIATING:
            return EepromVerdict::usable_with_warnings;
        default:
            return EepromVerdict::refused;
    }
}

const char *eeprom_verdict_name(EepromVerdict verdict) {
    switch (verdict) {
        case EepromVerdict::usable:
            return "usable";
        case EepromVerdict::usable_with_warnings:
            return "usable with warnings";
        case EepromVerdict::refused:
            return "refused";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; it gets the
    // strictest answer.
    return "refused";
}

}  // namespace calvendra::sensor
