// Runs under LD_PRELOAD of the simulated sensor with the real Linux transport:
// finds a sensor on /dev/i2c-1, reads calibration and frames through the
// library, and checks the temperatures and that other files are untouched.
// Exit status 0 when all is well; each failure prints a line.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "mlx90640-driver/MLX90640_API.h"

namespace {

int failures = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

uint16_t ee[MLX90640_EEPROM_WORDS];
uint16_t frame[MLX90640_FRAME_WORDS];
float to[MLX90640_PIXEL_COUNT];
paramsMLX90640 params;

}  // namespace

int main() {
    check(MLX90640_SetRefreshRate(0x33, 7) == 0, "set the refresh rate");
    check(MLX90640_SetChessMode(0x33) == 0, "set the chess pattern");
    check(MLX90640_GetRefreshRate(0x33) == 7, "read back the refresh rate");
    check(MLX90640_DumpEE(0x33, ee) == 0, "copy the EEPROM");
    check(MLX90640_ExtractParameters(ee, &params) == 0, "decode the EEPROM");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        check(MLX90640_GetFrameData(0x33, frame) >= 0, "read a frame");
        MLX90640_CalculateTo(frame, &params, 1.0f, MLX90640_GetTa(frame, &params), to);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // CALVENDRA_SIM_SCENE=gradient:40:20: 40 C at pixel 0, 20 C at pixel 767.
    check(std::fabs(to[0] - 40.0f) < 0.3f, "pixel 0 sees 40 C");
    check(std::fabs(to[767] - 20.0f) < 0.3f, "pixel 767 sees 20 C");
    check(std::fabs(to[400] - 30.0f) < 2.0f, "the middle is in between");
    // Six frames of 15.2 ms bus time each, at least five periods of 15.625 ms apart.
    check(seconds > 0.075 && seconds < 1.0, "frames arrive at the sensor's pace");
    const int other = open("/dev/null", O_RDWR);
    check(other >= 0, "other files open normally");
    check(ioctl(other, 0x0707, nullptr) == -1 && errno == ENOTTY, "other ioctls reach the kernel");
    close(other);
    if (failures == 0)
        std::printf("preload probe: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
