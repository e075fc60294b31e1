// Runs the per-sub-page computation of the viewer's sensor stage (ambient
// temperature, object temperatures, both bad-pixel corrections) N times on a
// plausible calibration and frames, alternating the sub-pages. Under
// callgrind, instructions are collected only inside the loop; see
// bench/callgrind.sh, which divides the count by N.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else  // counts nothing, but the program still runs (cross builds)
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <cstdio>
#include <cstdlib>

#include "plausible_sensor.h"

int main(int argc, char **argv) {
    const long subPages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    const calvendra::bench::PlausibleSensor sensor = calvendra::bench::MakePlausibleSensor();
    static float mlx90640To[MLX90640_PIXEL_COUNT];
    const paramsMLX90640 &params = sensor.params;

    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (long n = 0; n < subPages; ++n) {
        const std::uint16_t *frame = sensor.frames[n & 1].data();
        const float eTa = MLX90640_GetTa(frame, &params);
        MLX90640_CalculateTo(frame, &params, 1.0f, eTa, mlx90640To);
        MLX90640_BadPixelsCorrection(params.brokenPixels, mlx90640To, 1, &params);
        MLX90640_BadPixelsCorrection(params.outlierPixels, mlx90640To, 1, &params);
    }
    CALLGRIND_TOGGLE_COLLECT;

    // Keeps the results alive and shows they are sensible.
    float sum = 0;
    for (float t : mlx90640To) {
        sum += t;
    }
    std::printf("sub-pages %ld, mean temperature %.3f C\n", subPages, sum / MLX90640_PIXEL_COUNT);
    return 0;
}
