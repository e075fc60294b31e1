// Transfer results and register contents into MLX90640_GetFrameData through
// the scripted fake bus. Input: the number of idle status polls (0-15), the
// status word, a 24-bit mask of failing transfers (by position in the call),
// control register 1, then the pixel and auxiliary RAM. The status register
// always turns ready after the scripted polls, so every call ends.
#include <cstdlib>
#include <cstring>

#include "fake_bus.h"
#include "fuzz_input.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace {

using calvendra::fakebus::FakeSensor;

constexpr uint16_t kPixelRam = 0x0400;
constexpr uint16_t kAuxRam = 0x0700;
constexpr int kAuxStart = MLX90640_PIXEL_COUNT;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool Equal(const uint16_t *a, const uint16_t *b, int words) {
    return std::memcmp(a, b, sizeof(uint16_t) * static_cast<std::size_t>(words)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    calvendra::fuzz::FuzzInput input(data, size);
    const int idlePolls = input.Byte() & 0x0F;
    const uint16_t status = input.Word();
    uint32_t failMask = input.Byte();
    failMask |= static_cast<uint32_t>(input.Byte()) << 8;
    failMask |= static_cast<uint32_t>(input.Byte()) << 16;
    const uint16_t control = input.Word();
    uint16_t pixels[MLX90640_PIXEL_COUNT];
    uint16_t aux[MLX90640_AUX_WORDS];
    input.Words(pixels, MLX90640_PIXEL_COUNT);
    input.Words(aux, MLX90640_AUX_WORDS);

    FakeSensor sensor;
    sensor.Word(FakeSensor::kStatusRegister) = status | FakeSensor::kDataReady;
    sensor.DataReadyAfter(idlePolls, status & 1);
    sensor.Word(FakeSensor::kControlRegister1) = control;
    sensor.Load(kPixelRam, {pixels, pixels + MLX90640_PIXEL_COUNT});
    sensor.Load(kAuxRam, {aux, aux + MLX90640_AUX_WORDS});
    for (int position = 0; position < 24; ++position) {
        if ((failMask >> position) & 1) {
            sensor.FailTransfer(static_cast<std::size_t>(position));
        }
    }

    uint16_t before[MLX90640_FRAME_WORDS];
    for (int i = 0; i < MLX90640_FRAME_WORDS; ++i) {
        before[i] = static_cast<uint16_t>(0xA000 + i);
    }
    uint16_t frame[MLX90640_FRAME_WORDS];
    std::memcpy(frame, before, sizeof frame);
    const int result = MLX90640_GetFrameData(0x33, frame);

    Check(result == 0 || result == 1 || result == -1 || result == -8);
    // The auxiliary words are the previous set or the whole new one.
    Check(Equal(frame + kAuxStart, before + kAuxStart, MLX90640_AUX_WORDS) ||
          Equal(frame + kAuxStart, aux, MLX90640_AUX_WORDS));
    const bool failedBeforePixels = (failMask & ((1u << (idlePolls + 3)) - 1)) != 0;
    if (failedBeforePixels) {
        // A failed poll, clearing write or pixel read leaves the record alone.
        Check(result == -1 && Equal(frame, before, MLX90640_FRAME_WORDS));
    }
    if (result >= 0) {
        Check(result == (status & 1) && frame[833] == result && frame[832] == control);
        Check(Equal(frame, pixels, MLX90640_PIXEL_COUNT));
    }
    return 0;
}
