/*
 * Wraps one i2c-dev file descriptor and hands back errno values. open() comes first; claim() and
 * read() then use its descriptor, which the destructor closes. read() names the address in its
 * messages, so it does not rely on an earlier claim().
 */
#include "doctor/bus_device.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace calvendra::doctor {

BusDevice::~BusDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int BusDevice::open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR);
    return fd_ >= 0 ? 0 : errno;
}

int BusDevice::claim(std::uint8_t address) {
    return ::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address)) < 0 ? errno : 0;
}

int BusDevice::read(std::uint8_t address, std::uint16_t reg, std::uint16_t count,
                    std::uint16_t *words) {
    std::uint8_t command[2] = {static_cast<std::uint8_t>(reg >> 8),
                               static_cast<std::uint8_t>(reg & 0xFF)};
    std::vector<std::uint8_t> bytes(2u * count);
    i2c_msg messages[2] = {
        {address, 0, 2, command},
        {address, I2C_M_RD | I2C_M_NOSTART, static_cast<std::uint16_t>(bytes.size()), bytes.data()},
    };
    i2c_rdwr_ioctl_data set{messages, 2};
    if (::ioctl(fd_, I2C_RDWR, &set) < 0) {
        return errno;
    }
    for (std::uint16_t i = 0; i < count; i++) {
        // The high byte comes first: 0x12 then 0x34 becomes 0x1234. A failed transfer has returned
        // by now, leaving words untouched.
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    return 0;
}

}  // namespace calvendra::doctor
