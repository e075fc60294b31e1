// The bus device opened directly, for the checks that need the kernel's
// error numbers: the sensor library's transport reports only 0 or -1, so it
// cannot tell a missing acknowledge from a refused transfer or an address
// that a kernel driver holds.
#ifndef CALVENDRA_TOOLS_DOCTOR_BUS_DEVICE_H
#define CALVENDRA_TOOLS_DOCTOR_BUS_DEVICE_H

#include <cstdint>
#include <string>

namespace calvendra::doctor {

class BusDevice {
  public:
    BusDevice() = default;
    ~BusDevice();
    BusDevice(const BusDevice &) = delete;
    BusDevice &operator=(const BusDevice &) = delete;

    // Opens the device read-write as the transport does; 0 or the errno.
    int open(const std::string &path);
    bool is_open() const { return fd_ >= 0; }
    // Binds the descriptor to a slave address without force; EBUSY when a
    // kernel driver holds it. 0 or the errno.
    int claim(std::uint8_t address);
    // Reads `count` words from a register address in one combined transfer,
    // framed as the transport frames it; 0 or the errno.
    int read(std::uint8_t address, std::uint16_t reg, std::uint16_t count, std::uint16_t *words);

  private:
    int fd_ = -1;
};

}  // namespace calvendra::doctor

#endif
