// Google Benchmark figures of the sensor library on a plausible sensor (the
// simulated sensor's calibration and frames): extraction, one sub-page of
// frame acquisition over the in-process simulated bus without bus delay, and
// each step of the per-sub-page computation. docs/performance.md sets them
// against the 15.6 ms sub-page period.
#include <benchmark/benchmark.h>

#include <cstring>

#include "plausible_sensor.h"

namespace {

using calvendra::bench::PlausibleSensor;

const PlausibleSensor &Sensor() {
    static const PlausibleSensor sensor = calvendra::bench::MakePlausibleSensor();
    return sensor;
}

// Temperatures of both sub-pages, as the viewer's array holds them.
struct Temperatures {
    float to[MLX90640_PIXEL_COUNT] = {};
    Temperatures() {
        const PlausibleSensor &s = Sensor();
        for (const auto &frame : s.frames) {
            const float ta = MLX90640_GetTa(frame.data(), &s.params);
            MLX90640_CalculateTo(frame.data(), &s.params, 1.0f, ta, to);
        }
    }
};

void BM_ExtractParameters(benchmark::State &state) {
    const PlausibleSensor &s = Sensor();
    static paramsMLX90640 params;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MLX90640_ExtractParameters(s.eeprom.data(), &params));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ExtractParameters);

// Includes the simulated sensor's own work: computing each measurement's 768
// readings from the scene, and answering every transfer.
void BM_GetFrameData(benchmark::State &state) {
    Sensor();  // the simulated sensor is running, configured as the viewer does
    calvendra::bench::Frame frame{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(MLX90640_GetFrameData(0x33, frame.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetFrameData);

void BM_GetTa(benchmark::State &state) {
    const PlausibleSensor &s = Sensor();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MLX90640_GetTa(s.frames[0].data(), &s.params));
    }
}
BENCHMARK(BM_GetTa);

void BM_CalculateTo(benchmark::State &state) {
    const PlausibleSensor &s = Sensor();
    Temperatures t;
    const float ta = MLX90640_GetTa(s.frames[0].data(), &s.params);
    for (auto _ : state) {
        MLX90640_CalculateTo(s.frames[0].data(), &s.params, 1.0f, ta, t.to);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CalculateTo);

void BM_GetImage(benchmark::State &state) {
    const PlausibleSensor &s = Sensor();
    float image[MLX90640_PIXEL_COUNT] = {};
    for (auto _ : state) {
        MLX90640_GetImage(s.frames[0].data(), &s.params, image);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetImage);

// Arg 0: the broken-pixel list, 1: the outlier list.
void BM_BadPixelsCorrection(benchmark::State &state) {
    const PlausibleSensor &s = Sensor();
    const uint16_t *list = state.range(0) == 0 ? s.params.brokenPixels : s.params.outlierPixels;
    const Temperatures start;
    Temperatures t;
    for (auto _ : state) {
        // The repair is idempotent on these lists, so the array need not be
        // restored between iterations.
        MLX90640_BadPixelsCorrection(list, t.to, 1, &s.params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(state.range(0) == 0 ? "broken list" : "outlier list");
}
BENCHMARK(BM_BadPixelsCorrection)->Arg(0)->Arg(1);

// The viewer's whole computation for one sub-page, both sub-pages in turn.
void BM_SubPageComputation(benchmark::State &state) {
    const PlausibleSensor &s = Sensor();
    Temperatures t;
    int subPage = 0;
    for (auto _ : state) {
        const uint16_t *frame = s.frames[subPage].data();
        const float ta = MLX90640_GetTa(frame, &s.params);
        MLX90640_CalculateTo(frame, &s.params, 1.0f, ta, t.to);
        MLX90640_BadPixelsCorrection(s.params.brokenPixels, t.to, 1, &s.params);
        MLX90640_BadPixelsCorrection(s.params.outlierPixels, t.to, 1, &s.params);
        benchmark::ClobberMemory();
        subPage ^= 1;
    }
}
BENCHMARK(BM_SubPageComputation);

}  // namespace
