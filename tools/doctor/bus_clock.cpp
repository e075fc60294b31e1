/*
 * Works out whether bus 1 is fast enough for the sensor at a given refresh-rate code. read_clock()
 * collects what the device tree and config.txt say, measure_clock() times real EEPROM reads, and
 * bus_clock_check() compares both with the clock the code needs. The result is a pass, or a
 * warning with a fix chosen by where the shortfall lies. read_clock() leaves measured_hz empty;
 * the caller stores the measurement there before the check.
 */
#include "doctor/bus_clock.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "doctor/device_checks.h"
#include "grid/grid.h"

namespace calvendra::doctor {
namespace {

constexpr std::uint16_t kEepromStart = 0x2400;
constexpr std::uint16_t kEepromWords = grid::kEepromWords;

// Three significant digits from 1 MHz up, whole kilohertz below: 1000000 gives "1 MHz" and 400000
// gives "400 kHz".
std::string khz(double hz) {
    char text[32];
    if (hz >= 1e6) {
        std::snprintf(text, sizeof text, "%.3g MHz", hz / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f kHz", hz / 1e3);
    }
    return text;
}

std::string rate(double per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", per_second);
    return text;
}

// The device-tree path that an alias names, without its terminating NUL.
std::optional<std::string> alias_path(const SystemTree &tree, const std::string &base) {
    auto path = tree.read(base + "/aliases/i2c1");
    if (!path) {
        return std::nullopt;
    }
    // Device-tree strings carry their NUL in the file; left in place, it would sit in the middle
    // of the path once "/clock-frequency" is appended.
    while (!path->empty() && (path->back() == '\0' || path->back() == '\n')) {
        path->pop_back();
    }
    return path->empty() || path->front() != '/' ? std::nullopt : path;
}

std::optional<std::uint32_t> cell_at(const SystemTree &tree, const std::string &path) {
    const auto bytes = tree.read(path);
    return bytes ? big_endian_cell(*bytes) : std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> big_endian_cell(const std::string &bytes) {
    if (bytes.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    // The unsigned type matters: a signed 0x80 would set all the upper bits. Bytes 00 06 1A 80
    // give 0x61A80, which is 400000.
    for (unsigned char byte : bytes) {
        value = value << 8 | byte;
    }
    return value;
}

// The first source that yields a value wins, and source records which. A property that is
// unreadable or not four bytes long is passed over, so configured_hz may stay empty.
ClockFacts read_clock(const SystemTree &tree) {
    ClockFacts facts;
    // The adapter's own node in sysfs first, then the device tree by its alias.
    const std::array<std::string, 2> nodes = {"/sys/class/i2c-adapter/i2c-1/of_node",
                                              "/sys/class/i2c-adapter/i2c-1/device/of_node"};
    for (const std::string &node : nodes) {
        if (auto hz = cell_at(tree, node + "/clock-frequency")) {
            facts.configured_hz = hz;
            facts.source = node + "/clock-frequency";
            break;
        }
    }
    for (const std::string base : {"/proc/device-tree", "/sys/firmware/devicetree/base"}) {
        if (facts.configured_hz) {
            break;
        }
        if (auto node = alias_path(tree, base)) {
            if (auto hz = cell_at(tree, base + *node + "/clock-frequency")) {
                facts.configured_hz = hz;
                facts.source = base + *node + "/clock-frequency";
            }
        }
    }
    for (const std::string file : {"/boot/firmware/config.txt", "/boot/config.txt"}) {
        const auto text = tree.read(file);
        if (!text) {
            continue;
        }
        facts.config_file = file;
        // Only whitespace may come before dtparam, so commented-out lines do not match. The rate
        // may follow other parameters: "dtparam=i2c_arm=on,i2c_arm_baudrate=400000" yields 400000.
        static const std::regex line(R"((^|\n)\s*dtparam=[^\n#]*i2c_arm_baudrate=(\d+))");
        std::smatch match;
        // The last setting in the file is the one in force.
        for (auto it = text->cbegin(); std::regex_search(it, text->cend(), match, line);
             it = match[0].second) {
            facts.config_hz =
                static_cast<std::uint32_t>(std::strtoul(match[2].str().c_str(), nullptr, 10));
        }
        // The first file that can be read settles it, even without a baud rate in it; the second
        // is only a fallback.
        break;
    }
    return facts;
}

std::optional<double> measure_clock(BusDevice &bus) {
    std::array<std::uint16_t, kEepromWords> words{};
    double best_s = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        const auto start = std::chrono::steady_clock::now();
        if (bus.read(kSensorAddress, kEepromStart, kEepromWords, words.data()) != 0) {
            return std::nullopt;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Scheduling delays can only lengthen a read, so the shorter time is closer to the bus
        // itself.
        best_s = attempt == 0 || s < best_s ? s : best_s;
    }
    if (best_s <= 0) {
        return std::nullopt;
    }
    return read_bits(kEepromWords) / best_s;
}

double sub_pages_allowed(double hz) {
    return hz / kSubPageBits;
}

Check bus_clock_check(const ClockFacts &facts, int refresh_code) {
    // Code 7 gives 128 / 2 = 64 sub-pages a second; at 15215 bits each that needs 973760 Hz. A bus
    // set to 400 kHz allows 26.3 and gets a warning, while 1 MHz allows 65.7.
    const double wanted = static_cast<double>(1 << refresh_code) / 2.0;
    const double needed_hz = wanted * kSubPageBits;
    std::string detail;
    if (facts.configured_hz) {
        detail = khz(*facts.configured_hz) + " set in the device tree";
    } else {
        detail = "no clock in the device tree";
    }
    if (facts.measured_hz) {
        detail += ", " + khz(*facts.measured_hz) + " measured";
    }
    // A timed read includes the driver's own time, so it may fall a little short.
    const bool configured_slow = facts.configured_hz && *facts.configured_hz < needed_hz;
    // The 10% margin puts the limit for code 7 at 876384 Hz, so 900 kHz measured on a bus set to 1
    // MHz still passes.
    const bool measured_slow = facts.measured_hz && *facts.measured_hz < 0.9 * needed_hz;
    const bool unknown = !facts.configured_hz && !facts.measured_hz;
    const double effective =
        facts.measured_hz ? *facts.measured_hz : facts.configured_hz.value_or(0);
    detail += unknown ? ""
                      : ": at most " + rate(sub_pages_allowed(effective)) +
                            " sub-pages a second of the " + rate(wanted) +
                            " at refresh-rate code " + std::to_string(refresh_code);
    if (!configured_slow && !measured_slow && !unknown) {
        return {"bus-clock", Verdict::pass, detail, ""};
    }
    const std::string file =
        facts.config_file.empty() ? "/boot/firmware/config.txt" : facts.config_file;
    // The last setting in config.txt counts, so a line added at the end wins.
    Fix fix("set bus 1 to 1 MHz in " + file + " and reboot:",
            {"echo dtparam=i2c_arm_baudrate=1000000 | sudo tee -a " + file, "sudo reboot"});
    // The default fix adds a line to config.txt, which is pointless when the file already asks for
    // enough. With no clock found either, there is no command to offer, only an explanation.
    if (facts.config_hz && *facts.config_hz >= needed_hz && unknown) {
        fix = Fix(file + " asks for " + khz(*facts.config_hz) +
                  " already; the clock in force shows once the sensor answers (it is measured "
                  "then) or in the device tree after a reboot");
    } else if (facts.config_hz && *facts.config_hz >= needed_hz && configured_slow) {
        fix = Fix(
            file + " already asks for " + khz(*facts.config_hz) + ": reboot for it to take effect",
            {"sudo reboot"});
    } else if (!configured_slow && measured_slow && facts.configured_hz) {
        // The setting is high enough yet the reads are slow, so raising the baud rate would not
        // help; the advice turns to what holds the bus back.
        fix =
            Fix("the bus runs slower than it is set: on boards whose I2C clock follows the core "
                "clock, fix the core clock in " +
                    file + "; long leads that make the sensor stretch the clock slow it too:",
                {"echo core_freq=250 | sudo tee -a " + file, "sudo reboot"});
    }
    if (unknown) {
        detail += "; the clock could not be found or measured";
    }
    return {"bus-clock", Verdict::warn, detail, fix};
}

}  // namespace calvendra::doctor
