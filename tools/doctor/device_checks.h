// Kernel and device: the i2c-dev module, the bus device, permission to open
// it, the sensor's address free of kernel drivers, and the sensor answering.
// Each check is a function of facts gathered beforehand, so that tests can
// give it any situation.
#ifndef CALVENDRA_TOOLS_DOCTOR_DEVICE_CHECKS_H
#define CALVENDRA_TOOLS_DOCTOR_DEVICE_CHECKS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doctor/bus_device.h"
#include "doctor/report.h"
#include "doctor/system_tree.h"

namespace calvendra::doctor {

constexpr std::uint8_t kSensorAddress = 0x33;
constexpr std::uint16_t kStatusRegister = 0x8000;
constexpr const char *kBusDevice = "/dev/i2c-1";

// What opening and probing the bus device found. An error of -1 means the
// step was not reached.
struct DeviceFacts {
    std::string path;
    int open_error = -1;
    std::string user;
    // Owner group of the device node and its mode, when it could be looked at.
    std::string group;
    unsigned mode = 0;
    bool group_in_session = false;   // this process has the group
    bool group_in_database = false;  // the user is listed as a member
    int claim_error = -1;            // binding the address without force
    int answer_error = -1;           // reading the status register
    std::uint16_t status_word = 0;
};

// Opens `path`, binds the sensor's address and reads its status register.
// The device stays open in `bus` for the clock measurement.
DeviceFacts probe_device(const std::string &path, BusDevice &bus);

// A kernel driver bound to bus 1 address 0x33, as sysfs shows it.
struct BoundDriver {
    std::string device = "1-0033";
    std::string driver;  // empty when a device is declared but no driver bound
    std::string name;    // the device's name file
    std::string module;  // the driver's module, when it is one
};
std::optional<BoundDriver> bound_driver(const SystemTree &tree);

// I2C buses as "i2c-N (adapter name)", from /dev, /sys/class/i2c-dev and
// /sys/class/i2c-adapter.
std::vector<std::string> i2c_buses(const SystemTree &tree);

// What the system shows of bus 1 beside its device node.
struct BusFacts {
    bool adapter = false;         // the kernel has an adapter for bus 1
    bool i2c_dev_loaded = false;  // the i2c-dev interface that makes /dev/i2c-N
    std::vector<std::string> other_buses;
    std::string config_file;      // the board's config.txt, if it has one
    bool config_enables = false;  // and it has dtparam=i2c_arm=on
};
BusFacts read_bus_facts(const SystemTree &tree, bool i2c_dev_loaded);

// The project's own access files, where this system has them: the udev rule
// and the sysusers file as installed in place, or as examples to copy.
struct AccessFiles {
    std::string rule;      // the udev rule in force (/usr/lib or /etc)
    std::string sysusers;  // the sysusers file in force
    std::string examples;  // the folder with both as examples
};
AccessFiles find_access_files(const SystemTree &tree);

// "ENXIO, No such device or address": the errno's name and its text.
std::string error_text(int error);

Check i2c_dev_check(const SystemTree &tree);
// Tells apart: no adapter for bus 1, an adapter without its node, and a node
// that opens (or exists but is refused to this user: see permission).
Check bus_device_check(const DeviceFacts &facts, const BusFacts &bus);
Check permission_check(const DeviceFacts &facts, const AccessFiles &files = {});
Check address_check(const DeviceFacts &facts, const std::optional<BoundDriver> &bound);
Check answer_check(const DeviceFacts &facts);

}  // namespace calvendra::doctor

#endif
