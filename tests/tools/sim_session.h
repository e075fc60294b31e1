// Helpers for tests that drive the library over the in-process simulated bus.
#ifndef CALVENDRA_TESTS_TOOLS_SIM_SESSION_H
#define CALVENDRA_TESTS_TOOLS_SIM_SESSION_H

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "calvendra_sim/config.h"
#include "calvendra_sim/sim_bus.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::test {

// A lively scene with noise, a broken and an outlier pixel, and now and then
// an invalid pixel set and a rejected auxiliary set: everything a recording
// must carry faithfully. Instantaneous transfers on a virtual clock.
inline sim::SimConfig eventful_sensor() {
    sim::SimConfig config;
    config.bus_hz = 0;
    config.environment.noise = 3.0;
    config.environment.noise_seed = 42;
    config.calibration.broken_pixels = {100};
    config.calibration.outlier_pixels = {300};
    config.faults.invalid_pixel_every = 7;
    config.faults.invalid_aux_every = 5;
    return config;
}

// One sub-page as the viewer's sensor stage leaves it.
struct StageResult {
    int status;
    std::array<std::uint16_t, MLX90640_FRAME_WORDS> frame;
    std::array<float, MLX90640_PIXEL_COUNT> temperatures;
};

// The viewer's start-up and `count` passes of its sensor stage, written out
// call by call against the library.
inline std::vector<StageResult> run_viewer_stages(int count) {
    static std::uint16_t ee[MLX90640_EEPROM_WORDS];
    static paramsMLX90640 params;
    MLX90640_SetRefreshRate(0x33, 7);
    MLX90640_SetChessMode(0x33);
    MLX90640_DumpEE(0x33, ee);
    MLX90640_ExtractParameters(ee, &params);
    StageResult pass{};
    std::vector<StageResult> results;
    for (int i = 0; i < count; i++) {
        pass.status = MLX90640_GetFrameData(0x33, pass.frame.data());
        const float ta = MLX90640_GetTa(pass.frame.data(), &params);
        MLX90640_CalculateTo(pass.frame.data(), &params, 1.0f, ta, pass.temperatures.data());
        MLX90640_BadPixelsCorrection(params.brokenPixels, pass.temperatures.data(), 1, &params);
        MLX90640_BadPixelsCorrection(params.outlierPixels, pass.temperatures.data(), 1, &params);
        results.push_back(pass);
    }
    return results;
}

// Bit patterns, so that NaN compares equal to itself and -0 differs from 0.
inline bool same_bits(const std::array<float, MLX90640_PIXEL_COUNT> &a,
                      const std::array<float, MLX90640_PIXEL_COUNT> &b) {
    return std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

}  // namespace calvendra::test

#endif
