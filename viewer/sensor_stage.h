// What the viewer does with the sensor library each pass.
#ifndef CALVENDRA_VIEWER_SENSOR_STAGE_H
#define CALVENDRA_VIEWER_SENSOR_STAGE_H

#include <cstdint>

#include "mlx90640-driver/MLX90640_API.h"

constexpr std::uint8_t sensor_address = 0x33;
constexpr float emissivity = 1.0f;

// Refresh-rate code 7, chess pattern, and the copy of the EEPROM. Statuses
// are ignored: without a sensor the viewer still runs on what it has.
void configure_sensor(std::uint16_t *eeMLX90640);

// Decodes the EEPROM image once; the deviating-pixel codes are ignored.
void sensor_setup(const std::uint16_t *eeMLX90640, paramsMLX90640 &mlx90640);

// Reads one sub-page, computes its temperatures into mlx90640To and repairs the
// broken and outlying pixels. Returns the frame's ambient temperature.
float sensor_stage(std::uint16_t *frame, const paramsMLX90640 &mlx90640, float *mlx90640To);

#endif
