// Linux i2c-dev transport: every exchange is one I2C_RDWR request; addresses
// and words travel most significant byte first.
#include "mlx90640-driver/MLX90640_I2C_Driver.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Descriptor of the bus device: 0 before first use (and after MLX90640_I2CClose),
// -1 after a failed open.
int i2c_fd = 0;
const char *i2c_device = "/dev/i2c-1";

namespace {

// Kept apart from i2c_fd, because open() may legitimately hand out descriptor 0
// (standard input closed); the device is opened at most once per run unless a
// program closes it explicitly.
bool i2c_open_attempted = false;

constexpr unsigned kMaxReadBytes = 2 * MLX90640_I2C_MAX_READ_WORDS;
// Read phase of a register read: the sensor wants no repeated start.
constexpr __u16 kReadFlags = I2C_M_RD | I2C_M_NOSTART;
constexpr uint8_t kGeneralResetSlave = 0x33;
constexpr uint16_t kGeneralResetAddress = 0x0006;

MLX90640_I2CReportFn reporter = nullptr;
void *reporter_context = nullptr;

// One line per refused transfer, on standard output unless a program took them.
void Report(const char *line) {
    if (reporter != nullptr) {
        reporter(line, reporter_context);
    } else {
        puts(line);
    }
}

// A failed open is not retried (until MLX90640_I2CClose): every later transfer
// fails on descriptor -1.
void OpenOnFirstUse() {
    if (i2c_open_attempted) {
        return;
    }
    i2c_open_attempted = true;
    i2c_fd = open(i2c_device, O_RDWR | O_CLOEXEC);
}

int Transfer(i2c_msg *messages, __u32 count) {
    OpenOnFirstUse();
    i2c_rdwr_ioctl_data i2c_messageset{};
    i2c_messageset.msgs = messages;
    i2c_messageset.nmsgs = count;
    return ioctl(i2c_fd, I2C_RDWR, &i2c_messageset);
}

}  // namespace

void MLX90640_I2CInit(void) {}

int MLX90640_I2CGeneralReset(void) {
    // The sensor needs nothing from the reply; a refused write has printed its line.
    MLX90640_I2CWrite(kGeneralResetSlave, kGeneralResetAddress, 0x0000);
    return 0;
}

int MLX90640_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead,
                     uint16_t *data) {
    const unsigned byteCount = 2u * nMemAddressRead;
    if (data == nullptr || nMemAddressRead == 0 || byteCount > kMaxReadBytes) {
        Report("I2C Read Error!");
        return -1;
    }
    uint8_t cmd[2] = {static_cast<uint8_t>(startAddress >> 8),
                      static_cast<uint8_t>(startAddress & 0xFF)};
    uint8_t buf[kMaxReadBytes];
    std::memset(buf, 0, byteCount);

    i2c_msg i2c_messages[2] = {
        {slaveAddr, 0, sizeof cmd, cmd},
        {slaveAddr, kReadFlags, static_cast<__u16>(byteCount), buf},
    };
    if (Transfer(i2c_messages, 2) < 0) {
        Report("I2C Read Error!");
        return -1;
    }
    for (unsigned i = 0; i < nMemAddressRead; ++i) {
        data[i] = static_cast<uint16_t>((buf[2 * i] << 8) | buf[2 * i + 1]);
    }
    return 0;
}

int MLX90640_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data) {
    uint8_t cmd[4] = {
        static_cast<uint8_t>(writeAddress >> 8),
        static_cast<uint8_t>(writeAddress & 0xFF),
        static_cast<uint8_t>(data >> 8),
        static_cast<uint8_t>(data & 0xFF),
    };
    i2c_msg message = {slaveAddr, 0, sizeof cmd, cmd};
    if (Transfer(&message, 1) < 0) {
        Report("I2C Write Error!");
        return -1;
    }
    return 0;
}

void MLX90640_I2CFreqSet(int freq) {
    (void)freq;
}

void MLX90640_I2CSetReporter(MLX90640_I2CReportFn report, void *context) {
    reporter = report;
    reporter_context = context;
}

void MLX90640_I2CClose(void) {
    if (i2c_open_attempted && i2c_fd >= 0) {
        close(i2c_fd);
    }
    i2c_fd = 0;
    i2c_open_attempted = false;
}
