#include "doctor/device_checks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace calvendra::doctor {
namespace {

std::string error_text(int error) {
    const char *name = nullptr;
    switch (error) {
        case ENOENT:
            name = "ENOENT";
            break;
        case EACCES:
            name = "EACCES";
            break;
        case EPERM:
            name = "EPERM";
            break;
        case EBUSY:
            name = "EBUSY";
            break;
        case ENXIO:
            name = "ENXIO";
            break;
        case ENODEV:
            name = "ENODEV";
            break;
        case EREMOTEIO:
            name = "EREMOTEIO";
            break;
        case ETIMEDOUT:
            name = "ETIMEDOUT";
            break;
        case EAGAIN:
            name = "EAGAIN";
            break;
        case EIO:
            name = "EIO";
            break;
        case ENOTTY:
            name = "ENOTTY";
            break;
        case EINVAL:
            name = "EINVAL";
            break;
        case EOPNOTSUPP:
            name = "EOPNOTSUPP";
            break;
        default:
            break;
    }
    const std::string text = std::strerror(error);
    return name ? std::string(name) + ", " + text : text;
}

std::string user_name() {
    const passwd *entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "uid " + std::to_string(geteuid());
}

bool process_has_group(gid_t gid) {
    if (getegid() == gid) {
        return true;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

bool database_lists(const group &entry, const std::string &user) {
    for (char **member = entry.gr_mem; member && *member; ++member) {
        if (user == *member) {
            return true;
        }
    }
    const passwd *account = getpwnam(user.c_str());
    return account && account->pw_gid == entry.gr_gid;
}

void look_at_node(const std::string &path, DeviceFacts &facts) {
    struct stat node {};
    if (stat(path.c_str(), &node) != 0) {
        return;
    }
    facts.mode = node.st_mode & 07777;
    const group *owner = getgrgid(node.st_gid);
    facts.group = owner ? owner->gr_name : std::to_string(node.st_gid);
    facts.group_in_session = process_has_group(node.st_gid);
    facts.group_in_database = owner && database_lists(*owner, facts.user);
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

std::string hex_word(std::uint16_t word) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", word);
    return text;
}

std::string join(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

const char *kEnableBus =
    "enable bus 1: add dtparam=i2c_arm=on to /boot/firmware/config.txt (/boot/config.txt on older "
    "systems) or run sudo raspi-config nonint do_i2c 0, then reboot";

}  // namespace

DeviceFacts probe_device(const std::string &path, BusDevice &bus) {
    DeviceFacts facts;
    facts.path = path;
    facts.user = user_name();
    facts.open_error = bus.open(path);
    if (facts.open_error == EACCES || facts.open_error == EPERM) {
        look_at_node(path, facts);
    }
    if (facts.open_error != 0) {
        return facts;
    }
    facts.claim_error = bus.claim(kSensorAddress);
    facts.answer_error = bus.read(kSensorAddress, kStatusRegister, 1, &facts.status_word);
    return facts;
}

std::optional<BoundDriver> bound_driver(const SystemTree &tree) {
    BoundDriver bound;
    const std::string device = "/sys/bus/i2c/devices/" + bound.device;
    if (!tree.exists(device)) {
        return std::nullopt;
    }
    bound.driver = tree.link_name(device + "/driver").value_or("");
    bound.name = tree.read_line(device + "/name").value_or("");
    if (!bound.driver.empty()) {
        bound.module =
            tree.link_name("/sys/bus/i2c/drivers/" + bound.driver + "/module").value_or("");
    }
    return bound;
}

std::vector<std::string> i2c_buses(const SystemTree &tree) {
    std::vector<int> numbers;
    auto collect = [&](const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            int n = -1;
            char rest = 0;
            if (std::sscanf(name.c_str(), "i2c-%d%c", &n, &rest) == 1 && n >= 0) {
                numbers.push_back(n);
            }
        }
    };
    collect(tree.list("/dev"));
    collect(tree.list("/sys/class/i2c-dev"));
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> buses;
    for (int n : numbers) {
        const std::string bus = "i2c-" + std::to_string(n);
        const auto name = tree.read_line("/sys/class/i2c-adapter/" + bus + "/name");
        buses.push_back(name && !name->empty() ? bus + " (" + *name + ")" : bus);
    }
    return buses;
}

Check i2c_dev_check(const SystemTree &tree) {
    const auto modules = tree.read("/proc/modules");
    const bool listed = modules && (modules->rfind("i2c_dev ", 0) == 0 ||
                                    modules->find("\ni2c_dev ") != std::string::npos);
    // The class exists whether i2c-dev is a module or built into the kernel.
    if (listed || tree.exists("/sys/class/i2c-dev") || tree.exists("/sys/module/i2c_dev")) {
        return {"i2c-dev", Verdict::pass,
                listed ? "the i2c-dev module is loaded" : "i2c-dev is present in the kernel", ""};
    }
    return {"i2c-dev", Verdict::fail,
            "the i2c-dev interface is not loaded, so no /dev/i2c-N device exists",
            "sudo modprobe i2c-dev\n"
            "to load it at every boot: echo i2c-dev | sudo tee /etc/modules-load.d/i2c-dev.conf"};
}

Check bus_device_check(const DeviceFacts &facts, const std::vector<std::string> &buses,
                       bool i2c_dev_loaded) {
    const std::string others =
        buses.empty() ? "no I2C buses at all" : "buses present: " + join(buses);
    switch (facts.open_error) {
        case 0:
        case EACCES:
        case EPERM:
            return {"bus-device", Verdict::pass, facts.path + " is present; " + others, ""};
        case ENOENT: {
            std::string fix = i2c_dev_loaded ? kEnableBus
                                             : std::string("load i2c-dev (above); if ") +
                                                   facts.path + " is still missing, " + kEnableBus;
            if (!buses.empty()) {
                fix +=
                    "\nthe viewer uses bus 1 only: a sensor on another bus must move to pins "
                    "3 (SDA) and 5 (SCL) of the header";
            }
            return {"bus-device", Verdict::fail, facts.path + " does not exist; " + others, fix};
        }
        default:
            return {"bus-device", Verdict::fail,
                    facts.path + " exists but cannot be opened (" + error_text(facts.open_error) +
                        "); " + others,
                    "the node has no adapter behind it: check that the bus's device-tree "
                    "overlay is enabled (dtparam=i2c_arm=on) and reboot"};
    }
}

Check permission_check(const DeviceFacts &facts) {
    if (facts.open_error == 0) {
        return {"permission", Verdict::pass, facts.user + " may open " + facts.path + " read-write",
                ""};
    }
    if (facts.open_error != EACCES && facts.open_error != EPERM) {
        return {"permission", Verdict::skip, "no device to open", ""};
    }
    std::string detail = facts.user + " may not open " + facts.path + " read-write";
    if (!facts.group.empty()) {
        detail += " (group " + facts.group + ", mode " + octal(facts.mode) + ")";
    }
    std::string fix;
    const bool root_group = facts.group.empty() || facts.group == "root";
    if (root_group) {
        fix =
            "give the bus devices a group: sudo groupadd -f i2c, then put\n"
            "SUBSYSTEM==\"i2c-dev\", GROUP=\"i2c\", MODE=\"0660\" in "
            "/etc/udev/rules.d/60-i2c.rules,\n"
            "sudo udevadm trigger, sudo usermod -aG i2c " +
            facts.user + " and log in again";
    } else if (facts.group_in_session) {
        fix = "the group " + facts.group + " lacks read-write access: sudo chmod g+rw " +
              facts.path + " (for good: MODE=\"0660\" in the udev rule that sets the group)";
    } else if (facts.group_in_database) {
        fix = facts.user + " is in the group " + facts.group +
              " but this login is not yet: log out and in again (or run newgrp " + facts.group +
              ")";
    } else {
        fix = "sudo usermod -aG " + facts.group + " " + facts.user + ", then log out and in again";
    }
    return {"permission", Verdict::fail, detail, fix};
}

Check address_check(const DeviceFacts &facts, const std::optional<BoundDriver> &bound) {
    const bool busy = facts.claim_error == EBUSY;
    if ((bound && !bound->driver.empty()) || busy) {
        if (!bound || bound->driver.empty()) {
            return {"address", Verdict::fail,
                    "address 0x33 is held by a kernel driver (EBUSY), which sysfs does not name",
                    "find it: ls -l /sys/bus/i2c/devices/1-0033/driver, then\n"
                    "echo 1-0033 | sudo tee /sys/bus/i2c/drivers/DRIVER/unbind"};
        }
        std::string detail = "address 0x33 is held by the kernel driver " + bound->driver;
        if (!bound->name.empty()) {
            detail += " (device " + bound->device + ", \"" + bound->name + "\")";
        }
        detail += ": it and the viewer would both drive the sensor";
        std::string fix = "release it now: echo " + bound->device +
                          " | sudo tee /sys/bus/i2c/drivers/" + bound->driver +
                          "/unbind\n"
                          "for good: remove the dtoverlay line that declares the device from "
                          "config.txt";
        if (!bound->module.empty()) {
            fix += ", or: echo 'blacklist " + bound->module +
                   "' | sudo tee /etc/modprobe.d/calvendra.conf";
        }
        return {"address", Verdict::fail, detail, fix};
    }
    if (facts.claim_error == 0) {
        return {"address", Verdict::pass,
                bound ? "no kernel driver holds 0x33 (device 1-0033 is declared, unbound)"
                      : "no kernel driver holds 0x33",
                ""};
    }
    if (facts.claim_error < 0) {
        return {"address", Verdict::skip, "the device could not be opened", ""};
    }
    return {"address", Verdict::warn,
            "could not ask the kernel about 0x33 (" + error_text(facts.claim_error) + ")",
            "look for a driver in /sys/bus/i2c/devices/1-0033/driver"};
}

Check answer_check(const DeviceFacts &facts) {
    const int e = facts.answer_error;
    if (e == 0) {
        return {"sensor", Verdict::pass,
                "the sensor answers at 0x33 (status register " + hex_word(facts.status_word) + ")",
                ""};
    }
    if (e < 0) {
        return {"sensor", Verdict::skip, "the device could not be opened", ""};
    }
    const std::string what = " (" + error_text(e) + ")";
    if (e == ENXIO || e == EREMOTEIO) {
        return {"sensor", Verdict::fail, "no acknowledge at 0x33: nothing answers there" + what,
                "check the 3.3 V supply, ground, SDA on pin 3 and SCL on pin 5;\n"
                "sudo i2cdetect -y 1 (package i2c-tools) should show 33"};
    }
    if (e == ETIMEDOUT || e == EAGAIN) {
        return {"sensor", Verdict::fail, "the bus did not complete the transfer" + what,
                "a line is held low or disturbed: check the wiring and the pull-up resistors, "
                "then power the sensor off and on"};
    }
    if (e == ENOTTY || e == EINVAL || e == EOPNOTSUPP) {
        return {"sensor", Verdict::fail, facts.path + " is not an I2C adapter" + what,
                "point the check at the bus device itself (/dev/i2c-1)"};
    }
    return {"sensor", Verdict::fail, "the transfer to 0x33 was refused" + what,
            "check the wiring and the pull-up resistors; some adapters also report a "
            "missing acknowledge this way: sudo i2cdetect -y 1 should show 33"};
}

}  // namespace calvendra::doctor
