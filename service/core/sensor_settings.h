// The [sensor] table: how the service starts the sensor and what it assumes
// about the scene (emissivity, reflected temperature).
#pragma once

#include "config/table.h"
#include "sensor/session.h"

namespace calvendra::service::core {

void read_sensor_table(config::Table &table, sensor::SessionSettings &settings);

}  // namespace calvendra::service::core
