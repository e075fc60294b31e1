// Cost of turning one temperature array into its stream message, and size of
// the candidate encodings.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>

#include "core/frame_hub.h"
#include "http/frame_codec.h"

using namespace calvendra::service;
using namespace calvendra::service::http;

namespace {

// A fixed sine between 5 and 35 degrees: the same input on every run, with values that vary from
// pixel to pixel, so that the text sizes are not those of a flat frame.
core::ThermalFrame lively_frame() {
    core::ThermalFrame frame;
    frame.seq = 123456;
    frame.ambient = 31.25f;
    for (int n = 0; n < core::kPixelCount; ++n) {
        frame.to[n] = 20.0f + 15.0f * std::sin(n * 0.05f);
    }
    return frame;
}

void BM_EncodeFrameEvent(benchmark::State &state) {
    const core::ThermalFrame frame = lively_frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string event = encode_frame_event(frame, false);
        bytes = event.size();
        // Without this the compiler could drop work whose result is unused.
        benchmark::DoNotOptimize(event.data());
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFrameEvent);

void BM_DecodeTemperatures(benchmark::State &state) {
    const core::ThermalFrame frame = lively_frame();
    // Encoded once outside the timed loop, so only decoding is measured. The output vector also
    // lives outside it, so its storage can carry over between iterations.
    const std::string text = encode_temperatures(frame.to.data(), core::kPixelCount);
    std::vector<float> to;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_temperatures(text, to));
    }
}
BENCHMARK(BM_DecodeTemperatures);

// The alternative text form: every value printed with enough digits to read
// back the same float.
void BM_EncodeDecimalText(benchmark::State &state) {
    const core::ThermalFrame frame = lively_frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        // The longest finite value, such as "-1.17549435e-38,", takes 16 characters and a
        // terminator.
        char value[24];
        for (float t : frame.to) {
            const int n = std::snprintf(value, sizeof value, "%.9g,", static_cast<double>(t));
            // snprintf's count leaves out the terminator, so none lands in the text. The comma
            // after the last value is included in the reported size.
            text.append(value, static_cast<std::size_t>(n));
        }
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeDecimalText);

void BM_PublishToHub(benchmark::State &state) {
    const core::ThermalFrame frame = lively_frame();
    core::FrameHub hub;  // the sensor thread's share: no encoding, no cleaning
    // Nobody waits on this hub, so the figure leaves out the cost of waking readers.
    for (auto _ : state) {
        hub.publish(frame.to.data(), 0, frame.ambient);
    }
}
BENCHMARK(BM_PublishToHub);

}  // namespace
