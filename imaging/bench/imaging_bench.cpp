// Cost of one picture at the service's default size (scale 10, turned to the
// viewer's portrait: 240x320), drawing and encoding apart (docs/web.md).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "imaging/encoding.h"
#include "imaging/picture.h"
#include "png_in_two_calls.h"

namespace img = calvendra::imaging;

namespace {

// A varied scene, so neither encoder gets an easy flat picture.
std::vector<float> scene() {
    std::vector<float> t(img::kPixelCount);
    for (int i = 0; i < img::kPixelCount; i++) {
        // The sine term spans 5 to 35 and the i % 7 term adds 0 to 1.8, so values stay within
        // about 5 to 36.8, inside the fixed range of 5 to 50, and the colours vary instead of
        // clamping at an end.
        t[i] = 20.0f + 15.0f * std::sin(i * 0.05f) + 0.3f * static_cast<float>(i % 7);
    }
    return t;
}

// Palette and range keep their defaults, so no search for the frame's minimum and maximum is
// timed.
img::PictureOptions default_options(bool smooth) {
    img::PictureOptions options;
    options.scale = 10;
    options.quarter_turns = 1;
    options.smooth = smooth;
    return options;
}

void BM_Render(benchmark::State &state) {
    const auto t = scene();
    const auto options = default_options(state.range(0) != 0);
    for (auto _ : state) {
        // Marks the picture as used, so the compiler cannot drop the call. Allocating and freeing
        // the pixel buffer is part of the measured time.
        benchmark::DoNotOptimize(img::render(t.data(), options));
    }
}
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->ArgName("smooth")->Unit(benchmark::kMicrosecond);

void BM_EncodePng(benchmark::State &state) {
    const auto t = scene();
    // Drawn once before the loop, so that only encoding is timed.
    const auto picture = img::render(t.data(), default_options(state.range(0) != 0));
    std::string error;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A failed encode returns an empty vector, which would show up as a bytes counter of 0.
        bytes = img::encode_png(picture, error).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePng)->Arg(0)->Arg(1)->ArgName("smooth")->Unit(benchmark::kMicrosecond);

// The two-call form encode_png replaced, for comparison only.
void BM_EncodePngSizeThenWrite(benchmark::State &state) {
    const auto t = scene();
    const auto picture = img::render(t.data(), default_options(state.range(0) != 0));
    // Declared outside the loop so its storage carries over from one iteration to the next.
    std::vector<std::uint8_t> png;
    for (auto _ : state) {
        img::png_in_two_calls(picture, png);
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_EncodePngSizeThenWrite)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("smooth")
    ->Unit(benchmark::kMicrosecond);

void BM_EncodeJpeg(benchmark::State &state) {
    const auto t = scene();
    const auto picture = img::render(t.data(), default_options(state.range(0) != 0));
    std::string error;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The time includes copying libjpeg's buffer into the returned vector and freeing it.
        bytes = img::encode_jpeg(picture, img::kDefaultJpegQuality, error).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJpeg)->Arg(0)->Arg(1)->ArgName("smooth")->Unit(benchmark::kMicrosecond);

}  // namespace
