// Sensor library for the 32x24 far-infrared array: register control, frame
// acquisition, calibration extraction, temperatures and bad-pixel repair.
// Plain functions over caller-owned arrays and records; no state, no heap.
#ifndef MLX90640_API_H
#define MLX90640_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MLX90640_PIXEL_COUNT = 768,
    MLX90640_EEPROM_WORDS = 832,
    MLX90640_AUX_WORDS = 64,
    MLX90640_FRAME_WORDS = 834,
    MLX90640_BAD_PIXEL_LIST = 5,
    MLX90640_NO_PIXEL = 0xFFFF, /* unused entry of a bad-pixel list */
};

/* Status codes returned by the library (success is 0 or a non-negative value). */
enum {
    MLX90640_I2C_ERROR = -1,
    MLX90640_TOO_MANY_BROKEN = -3,
    MLX90640_TOO_MANY_OUTLIERS = -4,
    MLX90640_TOO_MANY_DEVIATING = -5,
    MLX90640_ADJACENT_DEVIATING = -6,
    MLX90640_INVALID_FRAME = -8,
    MLX90640_TRIGGER_STUCK = -9,
};

/* Calibration record decoded from the EEPROM image; written completely by
 * MLX90640_ExtractParameters and only read afterwards. */
typedef struct {
    int16_t kVdd;
    int16_t vdd25;
    float KvPTAT;
    float KtPTAT;
    uint16_t vPTAT25;
    float alphaPTAT;
    int16_t gainEE;
    float tgc;
    float cpKv;
    float cpKta;
    uint8_t resolutionEE;
    uint8_t calibrationModeEE;
    float KsTa;
    float ksTo[5];
    int16_t ct[5];
    uint16_t alpha[768];
    uint8_t alphaScale;
    int16_t offset[768];
    int8_t kta[768];
    uint8_t ktaScale;
    int8_t kv[768];
    uint8_t kvScale;
    float cpAlpha[2];
    int16_t cpOffset[2];
    float ilChessC[3];
    uint16_t brokenPixels[5];
    uint16_t outlierPixels[5];
} paramsMLX90640;

/* Copies the 832 EEPROM words into eeData. 0, or -1 on a failed transfer. */
int MLX90640_DumpEE(uint8_t slaveAddr, uint16_t *eeData);
/* Clears data-ready and waits until the sensor raises it again. 0 or -1. */
int MLX90640_SynchFrame(uint8_t slaveAddr);
/* Starts a single measurement. 0, -1, or -9 if the trigger bit stays set. */
int MLX90640_TriggerMeasurement(uint8_t slaveAddr);
/* Waits for a measurement and fills the 834-word frame record.
 * The sub-page (0 or 1), -1 on a failed transfer, -8 on invalid pixel data. */
int MLX90640_GetFrameData(uint8_t slaveAddr, uint16_t *frameData);
/* Decodes the EEPROM image into the record. 0, or -3..-6 for deviating pixels. */
int MLX90640_ExtractParameters(const uint16_t *eeData, paramsMLX90640 *mlx90640);
/* Supply voltage of the frame, in volts. */
float MLX90640_GetVdd(const uint16_t *frameData, const paramsMLX90640 *params);
/* Ambient (die) temperature of the frame, in degrees Celsius. */
float MLX90640_GetTa(const uint16_t *frameData, const paramsMLX90640 *params);
/* Compensated infrared signal of the frame's sub-page pixels into result[768]. */
void MLX90640_GetImage(const uint16_t *frameData, const paramsMLX90640 *params, float *result);
/* Object temperatures (degrees Celsius) of the frame's sub-page pixels into result[768]. */
void MLX90640_CalculateTo(const uint16_t *frameData, const paramsMLX90640 *params, float emissivity,
                          float tr, float *result);
/* Sets the ADC resolution code (taken modulo 4). 0 or -1. */
int MLX90640_SetResolution(uint8_t slaveAddr, uint8_t resolution);
/* The ADC resolution code 0..3, or -1. */
int MLX90640_GetCurResolution(uint8_t slaveAddr);
/* Sets the refresh-rate code (taken modulo 8). 0 or -1. */
int MLX90640_SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate);
/* The refresh-rate code 0..7, or -1. */
int MLX90640_GetRefreshRate(uint8_t slaveAddr);
/* Word 833 of a filled frame record: the sub-page it holds. */
int MLX90640_GetSubPageNumber(const uint16_t *frameData);
/* The reading pattern: 1 chess, 0 interleaved; or -1. */
int MLX90640_GetCurMode(uint8_t slaveAddr);
/* Selects the interleaved reading pattern. 0 or -1. */
int MLX90640_SetInterleavedMode(uint8_t slaveAddr);
/* Selects the chess reading pattern. 0 or -1. */
int MLX90640_SetChessMode(uint8_t slaveAddr);
/* Replaces the temperatures of the listed pixels by the median of their nearest
 * usable neighbours on the same sub-page (mode 1 chess, otherwise interleaved). */
void MLX90640_BadPixelsCorrection(const uint16_t *pixels, float *to, int mode,
                                  const paramsMLX90640 *params);

#ifdef __cplusplus
}
#endif

#endif /* MLX90640_API_H */
