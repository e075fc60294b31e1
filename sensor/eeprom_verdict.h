// One verdict on a sensor's calibration, from the extraction's status, shared
// by the doctor and the Python package (the viewer decodes and uses the
// record whatever the status, and keeps doing so).
#ifndef CALVENDRA_SENSOR_EEPROM_VERDICT_H
#define CALVENDRA_SENSOR_EEPROM_VERDICT_H

namespace calvendra::sensor {

enum class EepromVerdict {
    usable,                // within the calibration's limits
    usable_with_warnings,  // outside them, but every deviating pixel is listed and repaired
    refused,               // deviating pixels may be missing from the lists: not repaired
};

// 0: usable. -5 (five or more deviating pixels in all, fewer than five of
// each kind) and -6 (two of at most four are neighbours): usable with
// warnings, since the scan went through every pixel and the lists hold them
// all. -3 and -4 (a fifth broken or outlier pixel stopped the scan) and any
// status the library does not give: refused.
EepromVerdict eeprom_verdict(int extraction_status);

// "usable", "usable with warnings" or "refused".
const char *eeprom_verdict_name(EepromVerdict verdict);

}  // namespace calvendra::sensor

#endif
