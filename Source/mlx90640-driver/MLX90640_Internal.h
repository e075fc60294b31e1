// Internal steps of the sensor library, visible to the library's own tests.
#ifndef MLX90640_INTERNAL_H
#define MLX90640_INTERNAL_H

#include <stdint.h>

#include "mlx90640-driver/MLX90640_API.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame acquisition */
int ValidateFrameData(const uint16_t *frameData);
int ValidateAuxData(const uint16_t *auxData);

/* Scalar calibration steps */
void ExtractVDDParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractPTATParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractGainParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractTgcParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractResolutionParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractKsTaParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractKsToParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractCPParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractCILCParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);

/* Per-pixel calibration steps */
void ExtractAlphaParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractOffsetParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractKtaPixelParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
void ExtractKvPixelParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);

/* Deviating pixels */
int ExtractDeviatingPixels(const uint16_t *eeData, paramsMLX90640 *mlx90640);
int CheckAdjacentPixels(uint16_t pix1, uint16_t pix2);

/* Bad pixel correction helpers */
float GetMedian(float *values, int n);
int IsPixelBad(uint16_t pixel, const paramsMLX90640 *params);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Sensor grid and frame-record layout, shared by every part of the library.
namespace mlx90640_layout {
constexpr int kColumns = 32;
constexpr int kRows = 24;
constexpr int kPixels = MLX90640_PIXEL_COUNT;
constexpr int kFrameControlWord = 832;  // copy of control register 1
constexpr int kFrameSubPageWord = 833;  // sub-page of the measurement
}  // namespace mlx90640_layout
#endif

#endif /* MLX90640_INTERNAL_H */
