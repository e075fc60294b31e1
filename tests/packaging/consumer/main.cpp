// Uses the installed sensor library the way another program would: decodes a
// calibration image and computes temperatures of a frame in which every pixel
// sees a scene at the sensor's own temperature. Exits 0 when the library's
// answers hold up, 1 with a line per failed check otherwise.
#include <mlx90640-driver/MLX90640_API.h>
#include <mlx90640-driver/MLX90640_I2C_Driver.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

using Eeprom = std::array<uint16_t, MLX90640_EEPROM_WORDS>;
using Frame = std::array<uint16_t, MLX90640_FRAME_WORDS>;

constexpr int16_t kOffsetRef = -50;
constexpr uint16_t kVptat25 = 12288;
constexpr int kBrokenPixel = 100;

int failures = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        std::printf("consumer: FAILED: %s\n", what);
        ++failures;
    }
}

// A calibration in the sensor's word layout: chess pattern, resolution code
// 2, no offset structure beyond a common offset, no compensation-pixel weight.
Eeprom make_eeprom() {
    Eeprom ee{};
    ee[16] = 0x4000;  // alphaPTAT 9
    ee[17] = static_cast<uint16_t>(kOffsetRef);
    ee[32] = 0x4000;  // sensitivity exponent 4
    ee[33] = 12000;   // common sensitivity
    ee[48] = 6000;    // gain reference
    ee[49] = kVptat25;
    ee[50] = (22 << 10) | 336;  // KvPTAT 22/4096, KtPTAT 42
    ee[51] = 0x9D5F;            // kVdd -3168, vdd25 -13344
    ee[52] = 0x2222;
    ee[54] = 0x5050;
    ee[55] = 0x5050;
    ee[56] = 0x2350;  // resolution 2, Kv exponent 3, Kta exponent 5 + 8
    ee[57] = 400;
    ee[58] = 0x3C4;  // compensation-pixel offset -60
    ee[59] = 0x0420;
    ee[60] = 0xF000;  // KsTa -16/8192, tgc 0
    ee[61] = 0xF0F0;
    ee[62] = 0xF0F0;
    ee[63] = 0x1649;  // corners 40 and 100 degrees, ksTo divisor 2^17
    for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
        // A sensitivity and a Kta part per pixel, no offset part, no outlier flag.
        ee[64 + n] = static_cast<uint16_t>(((1 + n % 7) << 4) | ((n % 3) << 1));
    }
    return ee;
}

// Supply at its 3.3 V reading, PTAT at its 25 degree value, gain reading equal
// to the reference, and every pixel reading its own offset: no infrared signal.
Frame make_frame(int sub_page) {
    Frame frame{};
    frame.fill(0);
    for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
        frame[n] = static_cast<uint16_t>(kOffsetRef);
    }
    frame[768] = 18944;  // 1536 / (1536 * 9 + 18944) * 2^18 = vPTAT25
    frame[776] = static_cast<uint16_t>(-60);
    frame[778] = 6000;
    frame[800] = 1536;
    frame[808] = static_cast<uint16_t>(-60);
    frame[810] = static_cast<uint16_t>(-13344);
    frame[832] = 0x1800;  // chess pattern, resolution 2
    frame[833] = static_cast<uint16_t>(sub_page);
    return frame;
}

bool lists_empty(const uint16_t *list) {
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        if (list[i] != MLX90640_NO_PIXEL) {
            return false;
        }
    }
    return true;
}

void check_calibration(const paramsMLX90640 &params) {
    check(lists_empty(params.brokenPixels) && lists_empty(params.outlierPixels),
          "a calibration without deviating pixels lists none");
    check(params.ct[0] == -40 && params.ct[1] == 0 && params.ct[2] == 40 && params.ct[3] == 100 &&
              params.ct[4] == 400,
          "corner temperatures -40, 0, 40, 100, 400");
}

// With no infrared signal and the reflected temperature at ambient, every
// pixel of the frame's sub-page reads the ambient temperature; the other
// sub-page's entries stay as they were.
void check_temperatures(const paramsMLX90640 &params, int sub_page) {
    const Frame frame = make_frame(sub_page);
    const float ta = MLX90640_GetTa(frame.data(), &params);
    check(std::fabs(MLX90640_GetVdd(frame.data(), &params) - 3.3f) < 1e-5f, "supply 3.3 V");
    check(std::fabs(ta - 25.0f) < 0.01f, "ambient 25 degrees at the PTAT's 25 degree reading");

    std::array<float, MLX90640_PIXEL_COUNT> to;
    to.fill(std::numeric_limits<float>::quiet_NaN());
    MLX90640_CalculateTo(frame.data(), &params, 1.0f, ta, to.data());
    int at_ambient = 0;
    int untouched = 0;
    for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
        const bool on_sub_page = (n / 32 + n % 32) % 2 == sub_page;
        if (on_sub_page && std::fabs(to[n] - ta) < 0.01f) {
            ++at_ambient;
        }
        if (!on_sub_page && std::isnan(to[n])) {
            ++untouched;
        }
    }
    check(at_ambient == MLX90640_PIXEL_COUNT / 2, "every sub-page pixel reads ambient");
    check(untouched == MLX90640_PIXEL_COUNT / 2, "the other sub-page is left alone");
    std::printf("consumer: sub-page %d: Ta %.3f C, %d pixels at ambient\n", sub_page, ta,
                at_ambient);
}

void check_broken_pixel(Eeprom ee) {
    ee[64 + kBrokenPixel] = 0;
    paramsMLX90640 params;
    check(MLX90640_ExtractParameters(ee.data(), &params) == 0, "one broken pixel is accepted");
    check(params.brokenPixels[0] == kBrokenPixel && params.brokenPixels[1] == MLX90640_NO_PIXEL,
          "the broken pixel is listed alone");
}

}  // namespace

int main() {
    MLX90640_I2CInit();  // links the transport, which opens nothing until first use

    const Eeprom ee = make_eeprom();
    static paramsMLX90640 params;
    check(MLX90640_ExtractParameters(ee.data(), &params) == 0, "the calibration decodes");
    check_calibration(params);
    check_temperatures(params, 0);
    check_temperatures(params, 1);
    check_broken_pixel(ee);

    if (failures == 0) {
        std::printf("consumer: the installed library works\n");
    }
    return failures == 0 ? 0 : 1;
}
