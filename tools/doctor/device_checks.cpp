/*
 * Turns what the kernel, the device node and sysfs show of bus 1 and the sensor's address into
 * verdicts, each failure with the commands or advice that put it right. probe_device() opens the
 * node, claims the address and reads the status register in that order, while the other gatherers
 * read through the SystemTree without touching the bus. Most checks then judge the gathered facts
 * alone, so one cause shows up in one place: a refused open passes bus_device_check() and fails
 * permission_check(), and other open errors do the reverse, with a skip for the second. Steps that
 * were not reached keep the error -1, which the address and sensor checks report as a skip unless
 * sysfs already names a driver.
 */
#include "doctor/device_checks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <regex>

namespace calvendra::doctor {
namespace {

// Goes by the effective uid, which is what decides access to the node. A uid without an account,
// as in some containers, gives text such as "uid 1234".
std::string user_name() {
    const passwd *entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "uid " + std::to_string(geteuid());
}

// Answers for this process, not for the account: supplementary groups are set at login, so a
// membership added since then does not show here. The effective group is compared first because
// getgroups() need not include it.
bool process_has_group(gid_t gid) {
    if (getegid() == gid) {
        return true;
    }
    // The call with size 0 only counts the groups, and max() turns a failure (-1) into an empty
    // vector instead of a huge size. The test n > 0 comes before any use of groups.begin() + n, so
    // a failed second call gives false.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Answers for the account as the user database has it now, the counterpart of process_has_group().
// `entry` points into storage that getgrgid() owns, so no other group lookup may be made while it
// is in use; getpwnam() does not disturb it.
bool database_lists(const group &entry, const std::string &user) {
    for (char **member = entry.gr_mem; member && *member; ++member) {
        if (user == *member) {
            return true;
        }
    }
    // A user's primary group usually does not list the user as a member, so the account's own
    // group id is compared too.
    const passwd *account = getpwnam(user.c_str());
    return account && account->pw_gid == entry.gr_gid;
}

// Needs facts.user to be set already, for the database lookup. stat() asks for no permission on
// the node itself, so this works after a refused open. When it fails, the group stays empty, and
// permission_check() then leaves group and mode out of its text.
void look_at_node(const std::string &path, DeviceFacts &facts) {
    struct stat node {};
    if (stat(path.c_str(), &node) != 0) {
        return;
    }
    // Drops the file type and keeps the permission bits: a character device with st_mode 020660
    // becomes 0660.
    facts.mode = node.st_mode & 07777;
    const group *owner = getgrgid(node.st_gid);
    // A group id without a name is shown as its number, and then counts as not listing the user.
    facts.group = owner ? owner->gr_name : std::to_string(node.st_gid);
    facts.group_in_session = process_has_group(node.st_gid);
    facts.group_in_database = owner && database_lists(*owner, facts.user);
}

// Four digits hold the largest value look_at_node() stores, 07777, and the buffer has room for
// them and the terminator. Mode 0660 gives "0660", mode 0 gives "0000".
std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// A 16-bit word takes six characters and the terminator, so it fits in the 8 bytes: 0x1A becomes
// "0x001A".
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

// Stands in for the board's file in the suggested commands when read_bus_facts() found no
// config.txt.
constexpr const char *kDefaultConfig = "/boot/firmware/config.txt";
constexpr const char *kRuleName = "60-calvendra-i2c.rules";
constexpr const char *kSysusersName = "calvendra-i2c.conf";
// The example has another file name than the installed file, so the copy command in
// group_rule_commands() must name the target in full; the udev rule keeps its name and is copied
// into the folder.
constexpr const char *kSysusersExample = "calvendra-i2c.sysusers.conf";
// The contents of the two files, for a system that has neither.
constexpr const char *kRuleLine =
    "SUBSYSTEM==\"i2c-dev\", KERNEL==\"i2c-[0-9]*\", GROUP=\"i2c\", MODE=\"0660\"";
// In sysusers.d syntax this makes the group i2c and leaves the choice of its id to the system.
constexpr const char *kSysusersLine = "g i2c - -";

const char *kOtherBusNote =
    "the viewer uses bus 1 only: a sensor on another bus must move to pins 3 (SDA) and 5 (SCL) "
    "of the header";

// A config.txt line that enables the ARM I2C bus, outside comments.
bool config_enables_bus(const std::string &text) {
    // The match starts at a line's beginning, so "#dtparam=i2c_arm=on" does not count. The
    // optional part up to a comma finds the setting later in a list, as in
    // "dtparam=spi=on,i2c_arm=on". After the name only "=on", a comma or the line's end may
    // follow, which keeps out "i2c_arm=off" and "i2c_arm_baudrate=400000". It is static so that
    // the pattern is compiled once.
    static const std::regex line(
        R"((^|\n)[ \t]*dtparam=([^\n#]*,)?i2c(_arm)?(=on)?[ \t]*(,|\n|$))");
    return std::regex_search(text, line);
}

std::string quoted(const std::string &text) {
    return "'" + text + "'";
}

// The fix for bus 1 without an adapter: what config.txt still lacks.
Fix enable_bus_fix(const BusFacts &bus) {
    // When the line is already in the file, adding it again would not help, so only the reboot is
    // suggested; otherwise the fix adds the line first.
    Fix fix;
    if (bus.config_enables) {
        fix = Fix(bus.config_file +
                      " already enables bus 1 (dtparam=i2c_arm=on), but the kernel has no adapter "
                      "for it: reboot for the line to take effect; if it is still missing, check "
                      "that the line is not under a [filter] section that excludes this board",
                  {"sudo reboot"});
    } else {
        const std::string file = bus.config_file.empty() ? kDefaultConfig : bus.config_file;
        // Without a config.txt the board may not be a Raspberry Pi, so the text speaks of the
        // device tree in general and gives the file as an example. The command uses tee -a because
        // a plain tee would replace the whole file.
        fix = Fix((bus.config_file.empty()
                       ? std::string("enable bus 1 in the board's device tree and reboot; on a "
                                     "Raspberry Pi (")
                       : std::string("enable bus 1 in the boot configuration and reboot (")) +
                      file + "):",
                  {"echo dtparam=i2c_arm=on | sudo tee -a " + file, "sudo reboot"});
    }
    if (!bus.other_buses.empty()) {
        fix.text += std::string("\n") + kOtherBusNote;
    }
    return fix;
}

std::string other_buses_text(const BusFacts &bus) {
    return bus.other_buses.empty() ? "no I2C bus at all"
                                   : "other I2C buses: " + join(bus.other_buses);
}

// The commands that give the bus devices the group i2c, with the project's
// own rule and sysusers file where they are installed.
std::vector<std::string> group_rule_commands(const AccessFiles &files) {
    // Commands for files already installed are left out: with both in place three remain
    // (systemd-sysusers, reload, trigger), with neither there are five. The order matters, because
    // each step relies on the one before.
    std::vector<std::string> commands;
    if (files.sysusers.empty() && !files.examples.empty()) {
        commands.push_back("sudo cp " + files.examples + "/" + kSysusersExample +
                           " /etc/sysusers.d/" + kSysusersName);
    } else if (files.sysusers.empty()) {
        commands.push_back("echo " + quoted(kSysusersLine) + " | sudo tee /etc/sysusers.d/" +
                           kSysusersName);
    }
    // The group must exist before udev reads a rule that names it, since udev cannot apply a GROUP
    // it does not know.
    commands.push_back("sudo systemd-sysusers");
    if (files.rule.empty() && !files.examples.empty()) {
        commands.push_back("sudo cp " + files.examples + "/" + kRuleName + " /etc/udev/rules.d/");
    } else if (files.rule.empty()) {
        commands.push_back("echo " + quoted(kRuleLine) + " | sudo tee /etc/udev/rules.d/" +
                           kRuleName);
    }
    // Reloading affects only later events, so the trigger after it replays them for the nodes that
    // exist already. Without it they would keep their old group until the next boot.
    commands.push_back("sudo udevadm control --reload");
    commands.push_back("sudo udevadm trigger --subsystem-match=i2c-dev");
    return commands;
}

}  // namespace

// An errno without a case here gets its system text alone, with no name before it.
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
    // Copied at once, because a later strerror() call may reuse the buffer.
    const std::string text = std::strerror(error);
    return name ? std::string(name) + ", " + text : text;
}

DeviceFacts probe_device(const std::string &path, BusDevice &bus) {
    DeviceFacts facts;
    facts.path = path;
    facts.user = user_name();
    facts.open_error = bus.open(path);
    // Only a refusal makes the node's owner and mode interesting. After any other result group
    // stays empty and mode 0, which says nothing about the node.
    if (facts.open_error == EACCES || facts.open_error == EPERM) {
        look_at_node(path, facts);
    }
    // Leaves claim_error and answer_error at -1, so that a missing device is not also reported as
    // a silent sensor.
    if (facts.open_error != 0) {
        return facts;
    }
    facts.claim_error = bus.claim(kSensorAddress);
    // Read whatever the claim returned: a driver holding the address (EBUSY) is one finding, and
    // whether the sensor answers is another.
    facts.answer_error = bus.read(kSensorAddress, kStatusRegister, 1, &facts.status_word);
    return facts;
}

// Has three outcomes that address_check() tells apart: nullopt when nothing is declared at the
// address, an empty driver when a device is declared but unbound, and a driver's name when one is
// bound.
std::optional<BoundDriver> bound_driver(const SystemTree &tree) {
    BoundDriver bound;
    // sysfs names an I2C device by its bus number and four hex digits of address, so "1-0033" is
    // address 0x33 on bus 1.
    const std::string device = "/sys/bus/i2c/devices/" + bound.device;
    if (!tree.exists(device)) {
        return std::nullopt;
    }
    bound.driver = tree.link_name(device + "/driver").value_or("");
    bound.name = tree.read_line(device + "/name").value_or("");
    if (!bound.driver.empty()) {
        // The module link hangs on the driver's own folder, so its name is needed first. A driver
        // built into the kernel has no such link, and module stays empty.
        bound.module =
            tree.link_name("/sys/bus/i2c/drivers/" + bound.driver + "/module").value_or("");
    }
    return bound;
}

// The same bus can show up in several of the three folders, and a broken setup may show it in only
// one, so all are read and the numbers merged. Sorting numbers rather than names puts i2c-2 before
// i2c-10.
std::vector<std::string> i2c_buses(const SystemTree &tree) {
    std::vector<int> numbers;
    auto collect = [&](const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            int n = -1;
            char rest = 0;
            // The %c catches anything after the number: "i2c-1" converts one item and is taken,
            // "i2c-1x" converts two and is not, "i2c-dev" converts none. The test n >= 0 drops a
            // name such as "i2c--1".
            if (std::sscanf(name.c_str(), "i2c-%d%c", &n, &rest) == 1 && n >= 0) {
                numbers.push_back(n);
            }
        }
    };
    collect(tree.list("/dev"));
    collect(tree.list("/sys/class/i2c-dev"));
    collect(tree.list("/sys/class/i2c-adapter"));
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
    // Each line of /proc/modules starts with the module's name and a space. The first line has no
    // newline before it, hence the two searches, and the space keeps a longer name with the same
    // beginning from matching.
    const bool listed = modules && (modules->rfind("i2c_dev ", 0) == 0 ||
                                    modules->find("\ni2c_dev ") != std::string::npos);
    // The class exists whether i2c-dev is a module or built into the kernel.
    if (listed || tree.exists("/sys/class/i2c-dev") || tree.exists("/sys/module/i2c_dev")) {
        return {"i2c-dev", Verdict::pass,
                listed ? "the i2c-dev module is loaded" : "i2c-dev is present in the kernel", ""};
    }
    return {
        "i2c-dev", Verdict::fail,
        "the i2c-dev interface is not loaded, so no /dev/i2c-N device exists",
        Fix("load it now and at every boot:",
            {"sudo modprobe i2c-dev", "echo i2c-dev | sudo tee /etc/modules-load.d/i2c-dev.conf"})};
}

BusFacts read_bus_facts(const SystemTree &tree, bool i2c_dev_loaded) {
    BusFacts bus;
    bus.adapter =
        tree.exists("/sys/class/i2c-adapter/i2c-1") || tree.exists("/sys/bus/i2c/devices/i2c-1");
    bus.i2c_dev_loaded = i2c_dev_loaded;
    for (const std::string &name : i2c_buses(tree)) {
        // i2c_buses() gives "i2c-1" or "i2c-1 (name)". The space in the prefix matters: without it
        // "i2c-10 (name)" would pass for bus 1 and be missing from the others.
        if (name != "i2c-1" && name.rfind("i2c-1 ", 0) != 0) {
            bus.other_buses.push_back(name);
        }
    }
    // The first file that can be read wins, so config_file and config_enables describe the same
    // file. With neither, the path stays empty and config_enables false.
    for (const std::string file : {"/boot/firmware/config.txt", "/boot/config.txt"}) {
        if (const auto text = tree.read(file)) {
            bus.config_file = file;
            bus.config_enables = config_enables_bus(*text);
            break;
        }
    }
    return bus;
}

AccessFiles find_access_files(const SystemTree &tree) {
    AccessFiles files;
    // Returns the first path that exists, or an empty string. The lists put /etc first because
    // udev and sysusers let a file there override one of the same name under /usr/lib.
    auto first = [&](std::initializer_list<std::string> paths) {
        for (const std::string &path : paths) {
            if (tree.exists(path)) {
                return path;
            }
        }
        return std::string();
    };
    files.rule = first({std::string("/etc/udev/rules.d/") + kRuleName,
                        std::string("/usr/lib/udev/rules.d/") + kRuleName,
                        std::string("/lib/udev/rules.d/") + kRuleName});
    files.sysusers = first({std::string("/etc/sysusers.d/") + kSysusersName,
                            std::string("/usr/lib/sysusers.d/") + kSysusersName});
    const std::string examples = "/usr/share/doc/calvendra/examples";
    // The folder found here is where group_rule_commands() copies both the rule and the sysusers
    // example from.
    if (tree.exists(examples + "/" + kRuleName)) {
        files.examples = examples;
    }
    return files;
}

Check bus_device_check(const DeviceFacts &facts, const BusFacts &bus) {
    const std::string others = other_buses_text(bus);
    switch (facts.open_error) {
        // A refusal proves that the node is there, so it passes here and permission_check()
        // reports it.
        case 0:
        case EACCES:
        case EPERM:
            return {"bus-device", Verdict::pass,
                    facts.path + " is present" +
                        (bus.other_buses.empty() ? "" : "; " + other_buses_text(bus)),
                    ""};
        case ENOENT:
            // A missing node is traced from the bottom up: first the adapter, then i2c-dev, then
            // udev. Each depends on the one before, so testing in another order would suggest a
            // fix that cannot work yet.
            if (!bus.adapter) {
                return {
                    "bus-device", Verdict::fail,
                    facts.path + " does not exist: the kernel has no adapter for bus 1; " + others,
                    enable_bus_fix(bus)};
            }
            if (!bus.i2c_dev_loaded) {
                return {"bus-device", Verdict::fail,
                        facts.path +
                            " does not exist, though bus 1's adapter is there: i2c-dev, which "
                            "makes the node, is not loaded (above)",
                        Fix("load i2c-dev as above; the node appears at once:",
                            {"sudo modprobe i2c-dev"})};
            }
            return {"bus-device", Verdict::fail,
                    facts.path +
                        " does not exist, though bus 1's adapter and i2c-dev are there: nothing "
                        "made the device node",
                    Fix("ask udev to make it again (in a container, pass the host's /dev/i2c-1 "
                        "in):",
                        {"sudo udevadm trigger --subsystem-match=i2c-dev --action=add"})};
        default: {
            const std::string detail =
                facts.path + " exists but cannot be opened (" + error_text(facts.open_error) + ")";
            // Here the node exists without leading anywhere, for example with ENXIO. With no
            // adapter the cause is the same as for a missing node, and so is the fix; otherwise
            // the node itself is at fault.
            if (!bus.adapter) {
                return {"bus-device", Verdict::fail,
                        detail + ": the kernel has no adapter for bus 1; " + others,
                        enable_bus_fix(bus)};
            }
            return {"bus-device", Verdict::fail, detail + ": the node does not lead to the adapter",
                    Fix("make the node anew from the kernel's view of the bus:",
                        {"sudo rm " + facts.path,
                         "sudo udevadm trigger --subsystem-match=i2c-dev --action=add"})};
        }
    }
}

Check permission_check(const DeviceFacts &facts, const AccessFiles &files) {
    if (facts.open_error == 0) {
        return {"permission", Verdict::pass, facts.user + " may open " + facts.path + " read-write",
                ""};
    }
    // The reason is already in bus_device_check(), so a second failure here would only repeat it.
    if (facts.open_error != EACCES && facts.open_error != EPERM) {
        return {"permission", Verdict::skip, "no device to open", ""};
    }
    std::string detail = facts.user + " may not open " + facts.path + " read-write";
    if (!facts.group.empty()) {
        detail += " (group " + facts.group + ", mode " + octal(facts.mode) + ")";
    }
    const std::string join_group = "sudo usermod -aG i2c " + facts.user;
    Fix fix;
    // Joining the group root would give far more than the bus, so the fix moves the devices to the
    // group i2c instead. An unknown group takes the same way.
    const bool root_group = facts.group.empty() || facts.group == "root";
    if (root_group) {
        std::vector<std::string> commands = group_rule_commands(files);
        // Comes last because usermod can only add a user to a group that exists, and the commands
        // before it create that group.
        commands.push_back(join_group);
        fix =
            Fix(files.rule.empty()
                    ? std::string("give the bus devices the group i2c (the project's udev rule ") +
                          kRuleName +
                          " and its sysusers file), join the group, then log out and in again:"
                    : "the rule " + files.rule + " is installed but " + facts.path +
                          " is not in its group yet: apply it, join the group, then log out and "
                          "in again:",
                commands);
    } else if (facts.group_in_session) {
        // The process has the group and was still refused, so the mode must be what stops it, for
        // example 0640, which lets the group read but not write.
        fix = Fix("the group " + facts.group +
                      " lacks read-write access; for good, MODE=\"0660\" in the udev rule that "
                      "sets the group (" +
                      kRuleName + " does):",
                  {"sudo chmod g+rw " + facts.path});
    } else if (facts.group_in_database) {
        // The database is ahead of this login: usermod has been run, but a running session keeps
        // the groups it started with.
        fix = Fix(facts.user + " is in the group " + facts.group +
                      " but this login is not yet: log out and in again, or start a shell in "
                      "the group:",
                  {"newgrp " + facts.group});
    } else {
        fix = Fix("join the group, then log out and in again:",
                  {"sudo usermod -aG " + facts.group + " " + facts.user});
    }
    return {"permission", Verdict::fail, detail, fix};
}

Check address_check(const DeviceFacts &facts, const std::optional<BoundDriver> &bound) {
    const bool busy = facts.claim_error == EBUSY;
    // Either sign is enough. A driver named by sysfs fails the check even when the device could
    // not be opened and claim_error is -1, and EBUSY fails it even when sysfs names none.
    if ((bound && !bound->driver.empty()) || busy) {
        if (!bound || bound->driver.empty()) {
            return {"address", Verdict::fail,
                    "address 0x33 is held by a kernel driver (EBUSY), which sysfs does not name",
                    Fix("find the driver that holds it, then release it with echo 1-0033 | sudo "
                        "tee /sys/bus/i2c/drivers/DRIVER/unbind:",
                        {"ls -l /sys/bus/i2c/devices/1-0033/driver"})};
        }
        std::string detail = "address 0x33 is held by the kernel driver " + bound->driver;
        if (!bound->name.empty()) {
            detail += " (device " + bound->device + ", \"" + bound->name + "\")";
        }
        detail += ": it and the viewer would both drive the sensor";
        // Unbinding lasts until the next boot, hence the second half of the advice. Blacklisting
        // is offered only for a driver with a module, since it has no effect on one built into the
        // kernel.
        Fix fix(
            "release it now; for good, remove the dtoverlay line that declares the device "
            "from config.txt" +
                std::string(bound->module.empty() ? "" : ", or blacklist its module") + ":",
            {"echo " + bound->device + " | sudo tee /sys/bus/i2c/drivers/" + bound->driver +
             "/unbind"});
        if (!bound->module.empty()) {
            fix.commands.push_back("echo 'blacklist " + bound->module +
                                   "' | sudo tee /etc/modprobe.d/calvendra.conf");
        }
        return {"address", Verdict::fail, detail, fix};
    }
    if (facts.claim_error == 0) {
        // A bound driver has returned above, so `bound` can only mean a declared device without a
        // driver here.
        return {"address", Verdict::pass,
                bound ? "no kernel driver holds 0x33 (device 1-0033 is declared, unbound)"
                      : "no kernel driver holds 0x33",
                ""};
    }
    if (facts.claim_error < 0) {
        return {"address", Verdict::skip, "the device could not be opened", ""};
    }
    // Any other errno says nothing about a driver, for or against, so this is a warning and not a
    // failure.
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
    // Adapter drivers differ in which of the two codes they give for a missing acknowledge, so
    // both mean the same here.
    if (e == ENXIO || e == EREMOTEIO) {
        return {"sensor", Verdict::fail,
                "no acknowledge at 0x33: bus 1 is there but nothing answers at the sensor's "
                "address" +
                    what,
                Fix("check the sensor's 3.3 V supply and ground, SDA on pin 3 and SCL on pin 5, "
                    "and the connector; i2cdetect (package i2c-tools) should show 33, and a "
                    "number elsewhere is a device at another address:",
                    {"sudo i2cdetect -y 1"})};
    }
    // EAGAIN is what adapters give for lost arbitration; like a timeout it points at the state of
    // the lines, not at a missing sensor.
    if (e == ETIMEDOUT || e == EAGAIN) {
        return {"sensor", Verdict::fail, "the bus did not complete the transfer" + what,
                "a line is held low or disturbed: check the wiring and the pull-up resistors, "
                "then power the sensor off and on"};
    }
    // These come from a file that does not know the I2C request: it opened, but is no bus device.
    // A path to another character device gives ENOTTY, for example.
    if (e == ENOTTY || e == EINVAL || e == EOPNOTSUPP) {
        return {"sensor", Verdict::fail, facts.path + " is not an I2C adapter" + what,
                "point the check at the bus device itself (/dev/i2c-1)"};
    }
    // What is left, such as EIO, does not tell a bad line from a missing acknowledge, so the fix
    // covers both.
    return {"sensor", Verdict::fail, "the transfer to 0x33 was refused" + what,
            Fix("check the wiring and the pull-up resistors; some adapters also report a "
                "missing acknowledge this way, and i2cdetect should then show 33:",
                {"sudo i2cdetect -y 1"})};
}

}  // namespace calvendra::doctor
