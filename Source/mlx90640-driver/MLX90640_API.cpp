// Register control and frame acquisition. The sensor's control register 1 is
// the only home of the configuration: every setter reads it, changes its own
// field and writes it back.
#include "mlx90640-driver/MLX90640_API.h"

#include <cstring>

#include "MLX90640_Internal.h"
#include "mlx90640-driver/MLX90640_I2C_Driver.h"

using namespace mlx90640_layout;

namespace {

constexpr uint16_t kPixelRam = 0x0400;
constexpr uint16_t kAuxRam = 0x0700;
constexpr uint16_t kEepromStart = 0x2400;

constexpr uint16_t kStatusRegister = 0x8000;
constexpr uint16_t kStatusSubPageMask = 0x0001;
constexpr uint16_t kStatusDataReadyMask = 0x0008;
// Clears data-ready; bits 4 and 5 set, as the sensor expects.
constexpr uint16_t kStatusClearValue = 0x0030;

constexpr uint16_t kControlRegister1 = 0x800D;
constexpr int kRefreshRateShift = 7;
constexpr uint16_t kRefreshRateMask = 0x7 << kRefreshRateShift;
constexpr int kResolutionShift = 10;
constexpr uint16_t kResolutionMask = 0x3 << kResolutionShift;
constexpr int kModeShift = 12;
constexpr uint16_t kChessModeMask = 0x1 << kModeShift;
constexpr uint16_t kTriggerMask = 0x8000;

constexpr uint16_t kInvalidWord = 0x7FFF;

// Reads control register 1, applies keep/set, writes it back. Nothing is
// written when the read fails.
int UpdateControlRegister1(uint8_t slaveAddr, uint16_t keepMask, uint16_t setBits) {
    uint16_t controlRegister1 = 0;
    const int error = MLX90640_I2CRead(slaveAddr, kControlRegister1, 1, &controlRegister1);
    if (error != 0) {
        return error;
    }
    const uint16_t value = static_cast<uint16_t>((controlRegister1 & keepMask) | setBits);
    return MLX90640_I2CWrite(slaveAddr, kControlRegister1, value);
}

// The field of control register 1 under mask, or the failed read's result.
int ReadControlField(uint8_t slaveAddr, uint16_t mask, int shift) {
    uint16_t controlRegister1 = 0;
    const int error = MLX90640_I2CRead(slaveAddr, kControlRegister1, 1, &controlRegister1);
    if (error != 0) {
        return error;
    }
    return (controlRegister1 & mask) >> shift;
}

// Polls the status register back to back until data-ready; keeps the last value.
int WaitForDataReady(uint8_t slaveAddr, uint16_t *statusRegister) {
    do {
        const int error = MLX90640_I2CRead(slaveAddr, kStatusRegister, 1, statusRegister);
        if (error != 0) {
            return error;
        }
    } while ((*statusRegister & kStatusDataReadyMask) == 0);
    return 0;
}

bool IsTestedAuxWord(int index) {
    return index == 0 || (index >= 8 && index <= 18) || (index >= 20 && index <= 22) ||
           (index >= 24 && index <= 32) || (index >= 40 && index <= 50) ||
           (index >= 52 && index <= 54) || index >= 56;
}

}  // namespace

int MLX90640_DumpEE(uint8_t slaveAddr, uint16_t *eeData) {
    return MLX90640_I2CRead(slaveAddr, kEepromStart, MLX90640_EEPROM_WORDS, eeData);
}

int MLX90640_SynchFrame(uint8_t slaveAddr) {
    if (MLX90640_I2CWrite(slaveAddr, kStatusRegister, kStatusClearValue) == -1) {
        return -1;
    }
    uint16_t statusRegister = 0;
    return WaitForDataReady(slaveAddr, &statusRegister);
}

int MLX90640_TriggerMeasurement(uint8_t slaveAddr) {
    uint16_t ctrlReg = 0;
    int error = MLX90640_I2CRead(slaveAddr, kControlRegister1, 1, &ctrlReg);
    if (error != 0) {
        return error;
    }
    ctrlReg |= kTriggerMask;
    error = MLX90640_I2CWrite(slaveAddr, kControlRegister1, ctrlReg);
    if (error != 0) {
        return error;
    }
    error = MLX90640_I2CGeneralReset();
    if (error != 0) {
        return error;
    }
    error = MLX90640_I2CRead(slaveAddr, kControlRegister1, 1, &ctrlReg);
    if (error != 0) {
        return error;
    }
    return (ctrlReg & kTriggerMask) != 0 ? MLX90640_TRIGGER_STUCK : 0;
}

int MLX90640_GetFrameData(uint8_t slaveAddr, uint16_t *frameData) {
    uint16_t statusRegister = 0;
    int error = WaitForDataReady(slaveAddr, &statusRegister);
    if (error != 0) {
        return error;
    }
    if (MLX90640_I2CWrite(slaveAddr, kStatusRegister, kStatusClearValue) == -1) {
        return -1;
    }
    error = MLX90640_I2CRead(slaveAddr, kPixelRam, MLX90640_PIXEL_COUNT, frameData);
    if (error != 0) {
        return error;
    }
    // New auxiliary words wait here, so that a rejected set leaves the last good one.
    uint16_t data[MLX90640_AUX_WORDS];
    error = MLX90640_I2CRead(slaveAddr, kAuxRam, MLX90640_AUX_WORDS, data);
    if (error != 0) {
        return error;
    }
    uint16_t controlRegister1 = 0;
    error = MLX90640_I2CRead(slaveAddr, kControlRegister1, 1, &controlRegister1);
    // A failed read delivered no control word: keep the previous one rather than
    // store a value that was never read.
    if (error == 0) {
        frameData[kFrameControlWord] = controlRegister1;
    }
    frameData[kFrameSubPageWord] = statusRegister & kStatusSubPageMask;
    if (error != 0) {
        return error;
    }
    if (ValidateAuxData(data) == 0) {
        std::memcpy(frameData + MLX90640_PIXEL_COUNT, data, sizeof data);
    }
    error = ValidateFrameData(frameData);
    if (error != 0) {
        return error;
    }
    return frameData[kFrameSubPageWord];
}

int ValidateFrameData(const uint16_t *frameData) {
    // Column 0 of every row of the measured sub-page belongs to it in both patterns.
    uint8_t line = 0;
    for (int i = 0; i < MLX90640_PIXEL_COUNT; i += kColumns) {
        if (frameData[i] == kInvalidWord && (line % 2) == frameData[kFrameSubPageWord]) {
            return MLX90640_INVALID_FRAME;
        }
        ++line;
    }
    return 0;
}

int ValidateAuxData(const uint16_t *auxData) {
    for (int index = 0; index < MLX90640_AUX_WORDS; ++index) {
        if (IsTestedAuxWord(index) && auxData[index] == kInvalidWord) {
            return MLX90640_INVALID_FRAME;
        }
    }
    return 0;
}

int MLX90640_SetResolution(uint8_t slaveAddr, uint8_t resolution) {
    const uint16_t code = static_cast<uint16_t>((resolution & 0x3) << kResolutionShift);
    return UpdateControlRegister1(slaveAddr, static_cast<uint16_t>(~kResolutionMask), code);
}

int MLX90640_GetCurResolution(uint8_t slaveAddr) {
    return ReadControlField(slaveAddr, kResolutionMask, kResolutionShift);
}

int MLX90640_SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate) {
    const uint16_t code = static_cast<uint16_t>((refreshRate & 0x7) << kRefreshRateShift);
    return UpdateControlRegister1(slaveAddr, static_cast<uint16_t>(~kRefreshRateMask), code);
}

int MLX90640_GetRefreshRate(uint8_t slaveAddr) {
    return ReadControlField(slaveAddr, kRefreshRateMask, kRefreshRateShift);
}

int MLX90640_GetSubPageNumber(const uint16_t *frameData) {
    return frameData[kFrameSubPageWord];
}

int MLX90640_GetCurMode(uint8_t slaveAddr) {
    return ReadControlField(slaveAddr, kChessModeMask, kModeShift);
}

int MLX90640_SetInterleavedMode(uint8_t slaveAddr) {
    return UpdateControlRegister1(slaveAddr, static_cast<uint16_t>(~kChessModeMask), 0);
}

int MLX90640_SetChessMode(uint8_t slaveAddr) {
    return UpdateControlRegister1(slaveAddr, 0xFFFF, kChessModeMask);
}
