/*
 * Ties each key to a field of the caller's settings and passes the table the range or the names
 * for it; the address range spans the non-zero 7-bit values.
 */
#include "core/sensor_settings.h"

namespace calvendra::service::core {

void read_sensor_table(config::Table &table, sensor::SessionSettings &settings) {
    table.whole("address", settings.address, 0x01, 0x7F);
    table.whole("refresh_rate", settings.refresh_rate, 0, 7);
    table.choice(
        "pattern", settings.pattern,
        {{"chess", recording::Pattern::chess}, {"interleaved", recording::Pattern::interleaved}});
    // Below 0.1 a reading is mostly reflection and noise.
    table.number("emissivity", settings.emissivity, 0.1, 1.0);
    table.number("reflected_temperature_c", settings.reflected_c, -40.0, 300.0);
}

}  // namespace calvendra::service::core
