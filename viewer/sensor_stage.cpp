/*
 * Drives the sensor library in a fixed order: configure_sensor fills the EEPROM copy, sensor_setup
 * decodes it, and sensor_stage uses the result for each sub-page.
 */
#include "sensor_stage.h"

namespace {

constexpr std::uint8_t refresh_rate_code = 7;
constexpr int chess_mode = 1;

}  // namespace

void configure_sensor(std::uint16_t *eeMLX90640) {
    MLX90640_SetRefreshRate(sensor_address, refresh_rate_code);
    MLX90640_SetChessMode(sensor_address);
    MLX90640_DumpEE(sensor_address, eeMLX90640);
}

void sensor_setup(const std::uint16_t *eeMLX90640, paramsMLX90640 &mlx90640) {
    MLX90640_ExtractParameters(eeMLX90640, &mlx90640);
}

float sensor_stage(std::uint16_t *frame, const paramsMLX90640 &mlx90640, float *mlx90640To) {
    MLX90640_GetFrameData(sensor_address, frame);
    // The reflected temperature is the sensor's own ambient temperature.
    const float eTa = MLX90640_GetTa(frame, &mlx90640);
    // Writes only the pixels of the sub-page just read, so mlx90640To must persist between calls
    // to hold a full picture.
    MLX90640_CalculateTo(frame, &mlx90640, emissivity, eTa, mlx90640To);
    // The repairs replace listed pixels with values taken from their neighbours, so they need the
    // calculated temperatures.
    MLX90640_BadPixelsCorrection(mlx90640.brokenPixels, mlx90640To, chess_mode, &mlx90640);
    MLX90640_BadPixelsCorrection(mlx90640.outlierPixels, mlx90640To, chess_mode, &mlx90640);
    return eTa;
}
