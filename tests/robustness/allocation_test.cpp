// The sensor library allocates nothing: every heap allocation made while its
// extraction and per-frame calls run is counted, and the count must be zero.
//
// In the normal build the test program defines malloc, calloc, realloc and
// free itself (forwarding to the C library's), which catches every
// allocation of the process, operator new and the C library's own included.
// Under AddressSanitizer, which owns those symbols, its allocation hook
// counts instead. The fake bus's bookkeeping is kept out of the count by
// wrapping the two transport functions (-Wl,--wrap in CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MLX90640_Internal.h"
#include "calvendra_sim/calibration.h"
#include "fake_bus.h"
#include "mlx90640-driver/MLX90640_API.h"
#include "mlx90640-driver/MLX90640_I2C_Driver.h"

#if defined(__SANITIZE_ADDRESS__)
#define CALVENDRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALVENDRA_ASAN 1
#endif
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Count() {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// Counts the allocations made while `call` runs.
template <typename Call>
long AllocationsDuring(Call call) {
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations;
}

}  // namespace

#ifdef CALVENDRA_ASAN
// From the sanitizer runtime (sanitizer/allocator_interface.h, which GCC does
// not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
void OnMalloc(const volatile void *, size_t) {
    Count();
}
void OnFree(const volatile void *) {}
const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) {
    Count();
    return __libc_realloc(pointer, size);
}
void free(void *pointer) {
    __libc_free(pointer);
}
}
#endif

extern "C" {
int __real_MLX90640_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead,
                            uint16_t *data);
int __real_MLX90640_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);

int __wrap_MLX90640_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead,
                            uint16_t *data) {
    const bool was = counting.exchange(false);
    const int result = __real_MLX90640_I2CRead(slaveAddr, startAddress, nMemAddressRead, data);
    counting = was;
    return result;
}

int __wrap_MLX90640_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data) {
    const bool was = counting.exchange(false);
    const int result = __real_MLX90640_I2CWrite(slaveAddr, writeAddress, data);
    counting = was;
    return result;
}
}

namespace {

using calvendra::fakebus::FakeSensor;

constexpr uint8_t kAddress = 0x33;

// The simulated sensor's calibration with deviating pixels, so that both
// corrections repair something.
std::vector<uint16_t> PlausibleEeprom() {
    calvendra::sim::CalibrationOptions options;
    options.broken_pixels = {100, 421};
    options.outlier_pixels = {300, 555};
    const auto image = calvendra::sim::encode_eeprom(calvendra::sim::make_calibration(options));
    return {image.begin(), image.end()};
}

// A measurement of the given sub-page in the fake sensor's RAM: readings
// near a mid-scale signal, the auxiliary words of a sensor at room
// temperature, chess pattern, 18-bit resolution.
void LoadMeasurement(FakeSensor &sensor, int subPage) {
    std::vector<uint16_t> pixels(MLX90640_PIXEL_COUNT);
    for (int i = 0; i < MLX90640_PIXEL_COUNT; ++i) {
        pixels[i] = static_cast<uint16_t>(0xFF80 + (i % 50));
    }
    std::vector<uint16_t> aux(MLX90640_AUX_WORDS, 0x0100);
    aux[0] = 0x4B00;   // Vbe
    aux[8] = 0xFFC0;   // compensation pixel, sub-page 0
    aux[10] = 0x1AF0;  // gain
    aux[32] = 0x06A0;  // PTAT
    aux[40] = 0xFFC2;  // compensation pixel, sub-page 1
    aux[42] = 0xCC10;  // supply
    sensor.Load(0x0400, pixels);
    sensor.Load(0x0700, aux);
    sensor.Word(FakeSensor::kControlRegister1) = 0x1B81;
    sensor.DataReadyAfter(2, subPage);
}

class NoHeap : public ::testing::Test {
  protected:
    void SetUp() override {
        eeprom_ = PlausibleEeprom();
        ASSERT_EQ(0, MLX90640_ExtractParameters(eeprom_.data(), &params_));
        ASSERT_NE(MLX90640_NO_PIXEL, params_.brokenPixels[0]);
        ASSERT_NE(MLX90640_NO_PIXEL, params_.outlierPixels[0]);
    }

    std::vector<uint16_t> eeprom_;
    paramsMLX90640 params_{};
    uint16_t frame_[MLX90640_FRAME_WORDS] = {};
    float to_[MLX90640_PIXEL_COUNT] = {};
};

// The counter sees allocations made inside the window, however they are
// made; without this the zeros below would prove nothing.
TEST_F(NoHeap, CounterSeesAllocationsOfEveryKind) {
    // Through a volatile pointer, so that the compiler cannot drop the pair.
    static void *volatile block;
    EXPECT_GE(AllocationsDuring([] {
                  block = std::malloc(64);
                  std::free(block);
              }),
              1);
    EXPECT_GE(AllocationsDuring([] { std::vector<float> grown(768); }), 1);
    EXPECT_GE(AllocationsDuring([] { std::free(strdup("pixel")); }), 1);
}

TEST_F(NoHeap, Extraction) {
    paramsMLX90640 decoded;
    EXPECT_EQ(0, AllocationsDuring([&] { MLX90640_ExtractParameters(eeprom_.data(), &decoded); }));
}

TEST_F(NoHeap, EveryPerFrameCall) {
    FakeSensor sensor;
    for (int subPage = 0; subPage < 2; ++subPage) {
        LoadMeasurement(sensor, subPage);
        int status = 0;
        EXPECT_EQ(0, AllocationsDuring([&] { status = MLX90640_GetFrameData(kAddress, frame_); }))
            << "MLX90640_GetFrameData";
        ASSERT_EQ(subPage, status) << sensor.Describe();

        float ta = 0;
        EXPECT_EQ(0, AllocationsDuring([&] {
                      MLX90640_GetVdd(frame_, &params_);
                      ta = MLX90640_GetTa(frame_, &params_);
                  }))
            << "MLX90640_GetVdd, MLX90640_GetTa";
        EXPECT_EQ(0,
                  AllocationsDuring([&] { MLX90640_CalculateTo(frame_, &params_, 1.0f, ta, to_); }))
            << "MLX90640_CalculateTo";
        float image[MLX90640_PIXEL_COUNT];
        EXPECT_EQ(0, AllocationsDuring([&] { MLX90640_GetImage(frame_, &params_, image); }))
            << "MLX90640_GetImage";
        EXPECT_EQ(0, AllocationsDuring([&] {
                      MLX90640_BadPixelsCorrection(params_.brokenPixels, to_, 1, &params_);
                      MLX90640_BadPixelsCorrection(params_.outlierPixels, to_, 1, &params_);
                  }))
            << "MLX90640_BadPixelsCorrection";
    }
}

// A failing bus takes the error paths; they allocate nothing either.
TEST_F(NoHeap, FrameReadFailingAtEachTransfer) {
    for (std::size_t failing = 0; failing < 7; ++failing) {
        FakeSensor sensor;
        LoadMeasurement(sensor, 1);
        sensor.FailTransfer(failing);
        EXPECT_EQ(0, AllocationsDuring([&] { MLX90640_GetFrameData(kAddress, frame_); }))
            << "transfer " << failing << " failing";
    }
}

}  // namespace
