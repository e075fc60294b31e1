// The doctor's checks on situations built for them: fake system trees (sysfs,
// the device tree, /proc, /dev, config.txt), the errors the kernel gives, EEPROM
// images with deviating pixels, and live results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "calvendra_sim/calibration.h"
#include "doctor/bus_clock.h"
#include "doctor/calibration_checks.h"
#include "doctor/device_checks.h"
#include "doctor/live_check.h"
#include "doctor/report.h"
#include "doctor/system_tree.h"
#include "sensor/eeprom_verdict.h"

namespace fs = std::filesystem;
using namespace calvendra::doctor;

namespace {

// A scratch system tree that files and links are written into.
class FakeTree {
  public:
    // The directory name joins the process id and the caller's name, so test processes running
    // side by side keep apart. Whatever an earlier run left under that name is cleared first. Two
    // trees alive at once in one process need different names, or the second would empty the
    // first.
    explicit FakeTree(const std::string &name)
        : root_(testing::TempDir() + "/calvendra-doctor-" + std::to_string(getpid()) + "-" + name) {
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    // Removes links as links without following them, so a target outside the tree is not touched.
    ~FakeTree() { fs::remove_all(root_); }

    // Paths start with a slash and are appended as text, because joining them with the path
    // operator / would drop the root and write to the real system. The stream is a temporary that
    // closes at the end of its statement, so the bytes are on disk before the next call. Binary
    // mode and a std::string keep NUL bytes, which the device tree values need.
    FakeTree &file(const std::string &path, const std::string &bytes) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path, std::ios::binary) << bytes;
        return *this;
    }
    FakeTree &dir(const std::string &path) {
        fs::create_directories(root_ + path);
        return *this;
    }
    // The target is stored exactly as given, without the root and without a check that it exists.
    // Relative targets therefore resolve inside the scratch tree, and a dangling link can be made
    // on purpose.
    FakeTree &link(const std::string &path, const std::string &target) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        fs::create_directory_symlink(target, root_ + path);
        return *this;
    }
    SystemTree tree() const { return SystemTree(root_); }

  private:
    std::string root_;
};

// Most significant byte first, as device tree cells are stored: 400'000 is 0x00061A80 and becomes
// 00 06 1A 80. The braces build the string from four separate characters, so zero bytes count
// towards its length.
std::string cell(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// An empty part is found in any text, so a table row that expects "" puts no condition on the
// wording.
bool mentions(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

bool mentions(const Fix &fix, const std::string &part) {
    return mentions(fix.joined(), part);
}

}  // namespace

namespace calvendra::doctor {
// Has to stand in the namespace of Fix: the assertion messages find it by argument-dependent
// lookup, which would miss an overload in the unnamed namespace above.
std::ostream &operator<<(std::ostream &out, const Fix &fix) {
    return out << fix.joined();
}
}  // namespace calvendra::doctor

namespace {}  // namespace

TEST(DoctorBusClock, CellsAreBigEndianAndExactlyFourBytes) {
    EXPECT_EQ(big_endian_cell(cell(1'000'000)), 1'000'000u);
    // The explicit length is needed because the literal begins with a NUL; without it the string
    // would be empty. 0x000186A0 is 100'000.
    EXPECT_EQ(big_endian_cell(std::string("\x00\x01\x86\xa0", 4)), 100'000u);
    EXPECT_EQ(big_endian_cell(std::string("\xa0\x86\x01\x00", 4)),
              0xa0860100u);  // not little-endian
    // Six characters of decimal text are not a cell, and neither are the three bytes below. Both
    // must give an empty optional, not a number made from part of the data.
    EXPECT_FALSE(big_endian_cell("100000"));
    EXPECT_FALSE(big_endian_cell(std::string("\x00\x01\x86", 3)));
}

TEST(DoctorBusClock, ReadFromSysfsThenTheDeviceTreeAlias) {
    FakeTree sysfs("clock-sysfs");
    // Both sources exist and disagree, 400 kHz in sysfs against 100 kHz in the device tree, so the
    // result shows which one wins.
    sysfs.file("/sys/class/i2c-adapter/i2c-1/of_node/clock-frequency", cell(400'000))
        .file("/proc/device-tree/aliases/i2c1", std::string("/soc/i2c@7e804000\0", 18))
        .file("/proc/device-tree/soc/i2c@7e804000/clock-frequency", cell(100'000));
    EXPECT_EQ(read_clock(sysfs.tree()).configured_hz, 400'000u);

    FakeTree device_tree("clock-dt");
    // The length 18 is the 17 characters of the path plus the NUL that ends device tree strings.
    // That NUL has to be dropped before the alias is used as a path, or the clock-frequency file
    // below would not be found.
    device_tree.file("/proc/device-tree/aliases/i2c1", std::string("/soc/i2c@7e804000\0", 18))
        .file("/proc/device-tree/soc/i2c@7e804000/clock-frequency", cell(100'000));
    const ClockFacts facts = read_clock(device_tree.tree());
    EXPECT_EQ(facts.configured_hz, 100'000u);
    // The source is reported as the path on a real system, without the scratch root in front.
    EXPECT_EQ(facts.source, "/proc/device-tree/soc/i2c@7e804000/clock-frequency");

    FakeTree none("clock-none");
    EXPECT_FALSE(read_clock(none.tree()).configured_hz);
}

TEST(DoctorBusClock, ConfigTxtLastBaudrateCounts) {
    FakeTree tree("config-txt");
    // Four rules in one file: a commented line is ignored, a parameter is found behind another on
    // the same line, a section header does not end the search, and of the two active rates,
    // 400'000 and 1'000'000, the later one counts.
    tree.file("/boot/firmware/config.txt",
              "# dtparam=i2c_arm_baudrate=50000\n"
              "dtparam=i2c_arm=on,i2c_arm_baudrate=400000\n"
              "[all]\n"
              "dtparam=i2c_arm_baudrate=1000000\n");
    const ClockFacts facts = read_clock(tree.tree());
    EXPECT_EQ(facts.config_file, "/boot/firmware/config.txt");
    EXPECT_EQ(facts.config_hz, 1'000'000u);
}

TEST(DoctorBusClock, VerdictAndFix) {
    // One row gives the three clock facts, each of which may be unknown, and the verdict and fix
    // wording they must lead to.
    struct Case {
        const char *name;
        std::optional<std::uint32_t> configured;
        std::optional<double> measured;
        std::optional<std::uint32_t> in_config_txt;
        Verdict verdict;
        const char *fix_mentions;
    };
    // A measured rate somewhat below the nominal one still passes, as 985 kHz does for 1 MHz,
    // while 300 kHz measured against 1 MHz set warns. When config.txt already asks for 1 MHz, the
    // advice must change from adding the line to rebooting, or to saying that it is there already.
    const Case cases[] = {
        {"1 MHz set and measured", 1'000'000, 985'000.0, {}, Verdict::pass, ""},
        {"1 MHz measured only", {}, 990'000.0, {}, Verdict::pass, ""},
        {"100 kHz set", 100'000, 99'000.0, {}, Verdict::warn, "dtparam=i2c_arm_baudrate=1000000"},
        {"400 kHz set", 400'000, {}, {}, Verdict::warn, "dtparam=i2c_arm_baudrate=1000000"},
        {"set in config.txt, not yet in force", 100'000, {}, 1'000'000, Verdict::warn, "reboot"},
        {"set fast, runs slow", 1'000'000, 300'000.0, {}, Verdict::warn, "slower than it is set"},
        {"nothing known", {}, {}, {}, Verdict::warn, "dtparam=i2c_arm_baudrate=1000000"},
        {"nothing known, config.txt asks for 1 MHz",
         {},
         {},
         1'000'000,
         Verdict::warn,
         "asks for 1 MHz already"},
    };
    for (const Case &c : cases) {
        ClockFacts facts;
        facts.configured_hz = c.configured;
        facts.measured_hz = c.measured;
        facts.config_hz = c.in_config_txt;
        const Check check = bus_clock_check(facts, 7);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << check.detail;
        EXPECT_TRUE(mentions(check.fix, c.fix_mentions)) << c.name << ": " << check.fix;
    }
    // The sub-page budget at code 7: 15 215 bits, so 1 MHz allows 65.7 a second.
    EXPECT_EQ(kSubPageBits, 15'215u);
    // 100'000 / 15'215 is 6.57, printed as 6.6. Only the configured rate is filled in, so the
    // budget must be worked out from it when nothing was measured.
    EXPECT_TRUE(mentions(bus_clock_check({100'000, "", {}, "", {}}, 7).detail, "6.6 sub-pages"));
}

TEST(DoctorKernel, I2cDevLoadedOrNot) {
    FakeTree module("i2c-dev-module"), built_in("i2c-dev-class"), missing("i2c-dev-missing");
    // The kernel lists the module with an underscore, and here on the second line, so the search
    // has to go past the first entry.
    module.file("/proc/modules", "snd 1 0 - Live 0x0\ni2c_dev 20480 2 - Live 0x0\n");
    // A driver built into the kernel has no line in /proc/modules; its class directory is the only
    // sign of it here.
    built_in.dir("/sys/class/i2c-dev/i2c-1");
    // Another module whose name also starts with i2c must not be taken for i2c_dev.
    missing.file("/proc/modules", "i2c_bcm2835 16384 0 - Live 0x0\n");
    EXPECT_EQ(i2c_dev_check(module.tree()).verdict, Verdict::pass);
    EXPECT_EQ(i2c_dev_check(built_in.tree()).verdict, Verdict::pass);
    const Check check = i2c_dev_check(missing.tree());
    EXPECT_EQ(check.verdict, Verdict::fail);
    EXPECT_TRUE(mentions(check.fix, "modprobe i2c-dev"));
    EXPECT_TRUE(mentions(check.fix, "/etc/modules-load.d/"));
}

TEST(DoctorKernel, BusesListedWithTheirAdapterNames) {
    FakeTree tree("buses");
    // The third name shares the prefix but has no bus number, so it must be left out. Bus 20 gets
    // no adapter name in sysfs and is listed bare, while the name of bus 2 is read without its
    // trailing newline.
    tree.file("/dev/i2c-20", "").file("/dev/i2c-2", "").file("/dev/i2c-dev-not-a-bus", "");
    tree.dir("/sys/class/i2c-dev/i2c-2")
        .file("/sys/class/i2c-adapter/i2c-2/name", "bcm2835 (i2c@7e805000)\n");
    const auto buses = i2c_buses(tree.tree());
    EXPECT_EQ(buses, (std::vector<std::string>{"i2c-2 (bcm2835 (i2c@7e805000))", "i2c-20"}));

    // With bus 1 absent and others present, the detail has to show what was found, and the fix has
    // to cover both ways out: enabling bus 1, or moving a sensor wired to another bus.
    DeviceFacts absent;
    absent.path = "/dev/i2c-1";
    absent.open_error = ENOENT;
    BusFacts bus;
    bus.i2c_dev_loaded = true;
    bus.other_buses = buses;
    const Check check = bus_device_check(absent, bus);
    EXPECT_EQ(check.verdict, Verdict::fail);
    EXPECT_TRUE(mentions(check.detail, "i2c-2 (bcm2835"));
    EXPECT_TRUE(mentions(check.fix, "dtparam=i2c_arm=on"));
    EXPECT_TRUE(mentions(check.fix, "bus 1 only"));
}

TEST(DoctorKernel, BusDeviceFixFitsTheCase) {
    // The open error and the bus facts together pick the advice. A row names wording that must
    // appear and, where it matters, wording that must not.
    struct Case {
        const char *name;
        int open_error;
        BusFacts bus;
        Verdict verdict;
        const char *fix_mentions;
        const char *fix_never;  // advice the facts show done already
    };
    // Filled by position: adapter present, i2c-dev loaded, other buses, the config.txt found, and
    // whether that file enables the bus. The rows below vary these one or two at a time.
    const BusFacts pi_enabled{true, true, {}, "/boot/firmware/config.txt", true};
    // EACCES and EPERM pass here because a refusal proves that the node exists; permission_check
    // reports the refusal itself. With an adapter present, ENOENT and ENODEV point at the node, so
    // the fix is to have udev make it again and not to edit config.txt.
    const Case cases[] = {
        {"node opens", 0, pi_enabled, Verdict::pass, "", ""},
        {"node refused to this user", EACCES, pi_enabled, Verdict::pass, "", ""},
        {"node refused by policy", EPERM, pi_enabled, Verdict::pass, "", ""},
        {"adapter, no node", ENOENT, pi_enabled, Verdict::fail, "udevadm trigger", "dtparam"},
        {"adapter, no i2c-dev",
         ENOENT,
         {true, false, {}, "/boot/firmware/config.txt", true},
         Verdict::fail,
         "sudo modprobe i2c-dev",
         "dtparam"},
        {"no adapter, enabled in config.txt",
         ENOENT,
         {false, true, {}, "/boot/firmware/config.txt", true},
         Verdict::fail,
         "sudo reboot",
         "tee -a"},
        {"no adapter, old config.txt without the line",
         ENOENT,
         {false, true, {}, "/boot/config.txt", false},
         Verdict::fail,
         "echo dtparam=i2c_arm=on | sudo tee -a /boot/config.txt",
         "bus 1 only"},
        {"no adapter, sensor on another bus",
         ENOENT,
         {false, true, {"i2c-20"}, "/boot/config.txt", false},
         Verdict::fail,
         "bus 1 only",
         ""},
        {"node without an adapter",
         ENXIO,
         {false, true, {}, "", false},
         Verdict::fail,
         "dtparam=i2c_arm=on",
         ""},
        {"node not leading to the adapter", ENODEV, pi_enabled, Verdict::fail, "udevadm trigger",
         "dtparam"},
    };
    for (const Case &c : cases) {
        DeviceFacts facts;
        facts.path = "/dev/i2c-1";
        facts.open_error = c.open_error;
        const Check check = bus_device_check(facts, c.bus);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << check.detail;
        // A fix is present exactly when the check does not pass.
        EXPECT_EQ(check.fix.empty(), c.verdict == Verdict::pass) << c.name;
        EXPECT_TRUE(mentions(check.fix, c.fix_mentions)) << c.name << ": " << check.fix;
        // An empty string would be found in any fix and fail the row, so rows without forbidden
        // wording skip this test.
        if (*c.fix_never) {
            EXPECT_FALSE(mentions(check.fix, c.fix_never)) << c.name << ": " << check.fix;
        }
        // Never a bus list that contradicts the case it is in.
        EXPECT_FALSE(mentions(check.detail, "buses present")) << check.detail;
    }
}

TEST(DoctorKernel, ConfigTxtEnablesTheBusOnlyOnAnActiveLine) {
    struct Case {
        const char *text;
        bool enables;
    };
    // The parameter counts as on when it has no value, when it is written as i2c, and when the
    // last line has no newline. The baudrate parameter begins with the same letters as i2c_arm but
    // enables nothing, so the whole name must be compared.
    const Case cases[] = {
        {"dtparam=i2c_arm=on\n", true},
        {"dtparam=audio=on,i2c_arm=on,spi=on\n", true},
        {"dtparam=i2c_arm\n", true},
        {"dtparam=i2c=on", true},
        {"#dtparam=i2c_arm=on\n", false},
        {"dtparam=i2c_arm=off\n", false},
        {"dtparam=i2c_arm_baudrate=1000000\n", false},
    };
    for (const Case &c : cases) {
        // The same name can serve each row because the tree is destroyed at the end of the loop
        // body, before the next one is made.
        FakeTree tree("config-enables");
        tree.file("/boot/firmware/config.txt", c.text);
        const BusFacts bus = read_bus_facts(tree.tree(), true);
        EXPECT_EQ(bus.config_enables, c.enables) << c.text;
        // The file is reported even when it does not enable the bus, since the fix needs to say
        // which file to edit.
        EXPECT_EQ(bus.config_file, "/boot/firmware/config.txt");
    }
}

TEST(DoctorKernel, DriverBoundToTheSensorAddress) {
    FakeTree tree("bound");
    // 1-0033 is bus 1, address 0x33. Four steps up from the device directory lead to /sys, so the
    // driver link resolves inside the tree. The module link further down points to a directory
    // that is not created, so the module's name has to come from the link itself.
    tree.dir("/sys/bus/i2c/drivers/thermal-array")
        .link("/sys/bus/i2c/devices/1-0033/driver", "../../../../bus/i2c/drivers/thermal-array")
        .file("/sys/bus/i2c/devices/1-0033/name", "ir-camera\n")
        .link("/sys/bus/i2c/drivers/thermal-array/module", "../../../../module/thermal_array");
    const auto bound = bound_driver(tree.tree());
    // The result is dereferenced below, so the test must stop here if nothing was found.
    ASSERT_TRUE(bound);
    // Driver, device and module have three different names here, the driver and module differing
    // only in hyphen and underscore, so a mix-up between them shows.
    EXPECT_EQ(bound->driver, "thermal-array");
    EXPECT_EQ(bound->name, "ir-camera");
    EXPECT_EQ(bound->module, "thermal_array");

    DeviceFacts facts;
    // EBUSY is the kernel's answer when a driver already holds the address.
    facts.claim_error = EBUSY;
    const Check check = address_check(facts, bound);
    EXPECT_EQ(check.verdict, Verdict::fail);
    EXPECT_TRUE(mentions(check.detail, "thermal-array"));
    EXPECT_TRUE(
        mentions(check.fix, "echo 1-0033 | sudo tee /sys/bus/i2c/drivers/thermal-array/unbind"));
    // Blacklisting takes the module's name, with the underscore, while the unbind path above takes
    // the driver's name.
    EXPECT_TRUE(mentions(check.fix, "blacklist thermal_array"));

    // Busy without a name in sysfs still fails; a declared device without a
    // driver, or no device at all, leaves the address free.
    EXPECT_EQ(address_check(facts, std::nullopt).verdict, Verdict::fail);
    // From here the same facts describe an address that could be claimed.
    facts.claim_error = 0;
    FakeTree unbound("unbound");
    unbound.file("/sys/bus/i2c/devices/1-0033/name", "ir-camera\n");
    EXPECT_EQ(address_check(facts, bound_driver(unbound.tree())).verdict, Verdict::pass);
    EXPECT_EQ(address_check(facts, std::nullopt).verdict, Verdict::pass);
}

TEST(DoctorKernel, PermissionFixNamesTheGroup) {
    // Membership is given twice because a running session keeps the groups it had at login: after
    // usermod the database lists the user while the session does not.
    struct Case {
        const char *name;
        std::string group;
        bool in_session, in_database;
        const char *fix_mentions;
    };
    const Case cases[] = {
        {"not a member", "i2c", false, false, "sudo usermod -aG i2c pi"},
        {"member, not yet logged in again", "i2c", false, true, "log out and in again"},
        {"member, group lacks access", "i2c", true, true, "chmod g+rw"},
        {"owned by root only", "root", false, false, "60-calvendra-i2c.rules"},
    };
    // EPERM (a security module, a read-only mount) is as much a refusal to
    // this user as EACCES, never a missing device.
    for (const int refusal : {EACCES, EPERM}) {
        for (const Case &c : cases) {
            DeviceFacts facts;
            facts.path = "/dev/i2c-1";
            facts.user = "pi";
            facts.open_error = refusal;
            facts.group = c.group;
            // Mode 0600 gives the group no access. That is why a user whose session has the group
            // is still refused, and why the fix for that row is chmod and not another usermod.
            facts.mode = 0600;
            facts.group_in_session = c.in_session;
            facts.group_in_database = c.in_database;
            const Check check = permission_check(facts);
            EXPECT_EQ(check.verdict, Verdict::fail) << c.name << " (" << error_text(refusal) << ")";
            EXPECT_TRUE(mentions(check.fix, c.fix_mentions))
                << c.name << " (" << error_text(refusal) << "): " << check.fix;
        }
    }
}

TEST(DoctorKernel, SensorAnswerTellsNoAcknowledgeFromOtherErrors) {
    struct Case {
        int error;
        Verdict verdict;
        const char *detail_mentions;
    };
    // Bus drivers differ in the error they give when no device acknowledges, so ENXIO and
    // EREMOTEIO must read the same. The -1 means that no attempt was made because the device did
    // not open; that is skipped, not counted as a second failure.
    const Case cases[] = {
        {0, Verdict::pass, "answers"},
        {ENXIO, Verdict::fail, "no acknowledge"},
        {EREMOTEIO, Verdict::fail, "no acknowledge"},
        {ETIMEDOUT, Verdict::fail, "did not complete"},
        {EIO, Verdict::fail, "refused (EIO"},
        {ENOTTY, Verdict::fail, "not an I2C adapter"},
        {-1, Verdict::skip, "could not be opened"},
    };
    for (const Case &c : cases) {
        DeviceFacts facts;
        facts.path = "/dev/i2c-1";
        facts.answer_error = c.error;
        const Check check = answer_check(facts);
        EXPECT_EQ(check.verdict, c.verdict) << c.error;
        EXPECT_TRUE(mentions(check.detail, c.detail_mentions)) << c.error << ": " << check.detail;
        // Only a failure carries a fix; the skipped row has none, like the passing one.
        EXPECT_EQ(check.fix.empty(), c.verdict != Verdict::fail) << c.error;
    }
}

// Builds an EEPROM image with chosen deviating pixels, runs the real extraction on it and checks
// how the resulting status and pixel lists are worded. Rows and columns count from zero in lines
// of 32: pixel 100 is 3 * 32 + 4, so row 3, column 4.
TEST(DoctorCalibration, EachDeviatingPixelCodeInWordsWithRowsAndColumns) {
    struct Case {
        std::vector<int> broken, outliers;
        const char *extraction_mentions;
        Verdict verdict;
        const char *pixels_mentions;
    };
    // Up to four deviating pixels are accepted if none touch. Six broken ones give -3 and the list
    // ends at the fifth, pixel 400, which is why 600 is not expected. Five outliers give -4. Three
    // broken and two outliers stay within each limit but make five together, hence -5. Pixels 100
    // and 133 lie one row and one column apart, so they touch at a corner and give -6.
    const Case cases[] = {
        {{}, {}, "none next to another", Verdict::pass, "none"},
        {{100},
         {300},
         "none next to another",
         Verdict::pass,
         "broken: pixel 100 (row 3, column 4); outliers: pixel 300 (row 9, column 12)"},
        {{1, 10, 20, 200, 400, 600},
         {},
         "status -3",
         Verdict::fail,
         "pixel 400 (row 12, column 16)"},
        {{}, {5, 50, 150, 250, 350}, "status -4", Verdict::fail, "pixel 350 (row 10, column 30)"},
        {{5, 50, 150}, {250, 350}, "status -5", Verdict::warn, "outliers: pixel 250"},
        {{100, 133}, {}, "status -6", Verdict::warn, "pixel 133 (row 4, column 5)"},
    };
    for (const Case &c : cases) {
        calvendra::sim::CalibrationOptions options;
        options.broken_pixels = c.broken;
        options.outlier_pixels = c.outliers;
        const auto image = calvendra::sim::encode_eeprom(calvendra::sim::make_calibration(options));
        EepromImage eeprom;
        std::copy(image.begin(), image.end(), eeprom.begin());
        // Static because the structure holds several per-pixel arrays and is large for the stack.
        // One object serves all rows, each extraction writing over the one before.
        static paramsMLX90640 params;
        const int status = MLX90640_ExtractParameters(eeprom.data(), &params);
        const auto checks = calibration_checks(0, eeprom, status, params);
        // The positions used below depend on this count: the copy comes first, then the
        // extraction, then the pixel lists.
        ASSERT_EQ(checks.size(), 3u);
        EXPECT_EQ(checks[0].verdict, Verdict::pass);
        EXPECT_EQ(checks[1].verdict, c.verdict) << checks[1].detail;
        EXPECT_TRUE(mentions(checks[1].detail, c.extraction_mentions)) << checks[1].detail;
        // The warnings for -5 and -6 need a fix as much as the failures do.
        EXPECT_EQ(checks[1].fix.empty(), c.verdict == Verdict::pass);
        EXPECT_TRUE(mentions(checks[2].detail, c.pixels_mentions)) << checks[2].detail;
    }
}

TEST(DoctorCalibration, OneVerdictForEveryExtractionStatus) {
    using calvendra::sensor::eeprom_verdict;
    using calvendra::sensor::EepromVerdict;
    // The lists are complete (all pixels scanned) for 0, -5 and -6; -3 and -4
    // stop at a fifth pixel of one kind.
    EXPECT_EQ(eeprom_verdict(0), EepromVerdict::usable);
    EXPECT_EQ(eeprom_verdict(MLX90640_TOO_MANY_DEVIATING), EepromVerdict::usable_with_warnings);
    EXPECT_EQ(eeprom_verdict(MLX90640_ADJACENT_DEVIATING), EepromVerdict::usable_with_warnings);
    EXPECT_EQ(eeprom_verdict(MLX90640_TOO_MANY_BROKEN), EepromVerdict::refused);
    EXPECT_EQ(eeprom_verdict(MLX90640_TOO_MANY_OUTLIERS), EepromVerdict::refused);
    // Statuses with no meaning of their own, negative or positive, are refused, so a code not
    // known here cannot let an image through.
    EXPECT_EQ(eeprom_verdict(-1), EepromVerdict::refused);
    EXPECT_EQ(eeprom_verdict(7), EepromVerdict::refused);
    EXPECT_STREQ(calvendra::sensor::eeprom_verdict_name(EepromVerdict::usable_with_warnings),
                 "usable with warnings");
}

TEST(DoctorCalibration, BlankOrFailedCopyFailsAndStops) {
    EepromImage zeros{}, ones;
    ones.fill(0xFFFF);
    static paramsMLX90640 params;
    // The last row pairs a failed copy with an image of 0xFFFF and expects the copy to be blamed:
    // the status of the copy has to be looked at before the contents.
    for (const auto &[dump, image, what] :
         {std::tuple{0, zeros, "only zeros"}, std::tuple{0, ones, "only 0xFFFF"},
          std::tuple{-1, ones, "copy failed"}}) {
        const auto checks = calibration_checks(dump, image, -3, params);
        // A single check means that the extraction and pixel checks are left out, since nothing
        // they said about such an image would hold. The -3 passed in must not surface either.
        ASSERT_EQ(checks.size(), 1u) << what;
        EXPECT_EQ(checks[0].verdict, Verdict::fail) << what;
        EXPECT_TRUE(mentions(checks[0].detail, what)) << checks[0].detail;
    }
}

namespace {

// A 3 s live run, chess pattern at rate code 7, that every check passes.
LiveResult healthy_live_result() {
    // The figures fit together: rate code 7 is 64 sub-pages a second, so 190 in 3 s is about 63, a
    // new one is due every 15.6 ms, and 15'215 bits at 1 MHz take about 15.2 ms to read. Tests
    // change single fields of this result, so it has to stay consistent.
    LiveResult r;
    r.seconds = 3;
    r.sub_pages = 190;
    r.longest_wait_s = 0.016;
    r.read_ms.assign(190, 15.3);
    r.vdd.assign(190, 3.3f);
    r.ta.assign(190, 30.0f);
    r.have_control = true;
    // Bit 12 selects the chess pattern, bits 7 to 9 hold the rate code and bits 10 and 11 the
    // resolution. The shifts bind tighter than the bitwise or, so the value is 0x1000 + 0x380 +
    // 0x800 = 0x1B80.
    r.control = 0x1000 | 7 << 7 | 2 << 10;
    return r;
}

}  // namespace

TEST(DoctorLive, ThresholdsOfTheLiveResult) {
    static paramsMLX90640 params;
    // Equal to the resolution bits in the healthy control value, so the two agree in the unchanged
    // run. The rest of the static structure is zero.
    params.resolutionEE = 2;
    // Finds a check by id, so these cases do not depend on the order of the list. A missing id is
    // reported as a failure of its own and returns skip, which no row expects.
    auto verdict_of = [&](const LiveResult &r, const std::string &id) {
        for (const Check &c : live_checks(r, params, 7)) {
            if (c.id == id) {
                return c.verdict;
            }
        }
        ADD_FAILURE() << "no check " << id;
        return Verdict::skip;
    };
    // With the unchanged result passing every check, a verdict further down can be put down to the
    // one change its row makes.
    for (const Check &c : live_checks(healthy_live_result(), params, 7)) {
        EXPECT_EQ(c.verdict, Verdict::pass) << c.id << ": " << c.detail;
    }
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets a
        // fresh copy of the healthy result.
        void (*change)(LiveResult &);
        const char *id;
        Verdict verdict;
    };
    // Several pairs enclose a threshold: 3 invalid of 190 (1.6 %) warns and 30 (16 %) fails; 2.9 V
    // warns and 5.0 V fails. 48 sub-pages in 3 s are 16 a second, a quarter of 64, which only
    // warns, while none at all fails. One Ta sample 5 degrees off is enough for a warning, as are
    // 20 slow reads among 190.
    const Case cases[] = {
        {"a quarter of the rate", [](LiveResult &r) { r.sub_pages = 48; }, "rate", Verdict::warn},
        {"nothing received", [](LiveResult &r) { r.sub_pages = 0; }, "rate", Verdict::fail},
        {"stalled", [](LiveResult &r) { r.stalled = true; }, "data-ready", Verdict::fail},
        {"a few invalid", [](LiveResult &r) { r.invalid = 3; }, "invalid-frames", Verdict::warn},
        {"many invalid", [](LiveResult &r) { r.invalid = 30; }, "invalid-frames", Verdict::fail},
        {"a failed read", [](LiveResult &r) { r.failed = 1; }, "failed-reads", Verdict::warn},
        {"aux rejected", [](LiveResult &r) { r.aux_rejected = 2; }, "auxiliary-data",
         Verdict::warn},
        {"low supply", [](LiveResult &r) { r.vdd.assign(190, 2.9f); }, "vdd", Verdict::warn},
        {"implausible supply", [](LiveResult &r) { r.vdd.assign(190, 5.0f); }, "vdd",
         Verdict::fail},
        {"jumping Ta", [](LiveResult &r) { r.ta[5] = 35.0f; }, "ta", Verdict::warn},
        {"impossible Ta", [](LiveResult &r) { r.ta.assign(190, 120.0f); }, "ta", Verdict::fail},
        {"jitter",
         [](LiveResult &r) { std::fill(r.read_ms.begin(), r.read_ms.begin() + 20, 25.0); },
         "read-time", Verdict::warn},
        {"interleaved in force", [](LiveResult &r) { r.control &= ~0x1000; }, "settings",
         Verdict::warn},
        {"slow code in force", [](LiveResult &r) { r.control = 0x1000 | 2 << 7 | 2 << 10; },
         "settings", Verdict::warn},
    };
    for (const Case &c : cases) {
        LiveResult r = healthy_live_result();
        c.change(r);
        EXPECT_EQ(verdict_of(r, c.id), c.verdict) << c.name;
    }
}

TEST(DoctorLive, CausesComeFirstAndExplainTheirConsequences) {
    static paramsMLX90640 params;
    params.resolutionEE = 2;
    // Adds the time asked for, which the rate is judged against when a run ends early.
    auto result = [] {
        LiveResult r = healthy_live_result();
        r.requested_s = 3;
        return r;
    };
    // A row damages a healthy result and adds what is known from outside the run: whether the bus
    // clock is slow, then the error of a read made after it, with -1 for none.
    struct Case {
        const char *name;
        void (*change)(LiveResult &);
        LiveContext context;
        const char *first_failure;  // "" when none fails
        std::vector<std::string> consequences;
        const char *rate_mentions;
    };
    // A low rate is put down to the strongest cause at hand. In the stalled row the clock is slow
    // as well, yet the stall must be named. With 40 refused reads, failed-reads is itself the
    // failure, whereas after a lost sensor it is a consequence. The last two rows have no failure
    // to blame, so the rate keeps its own verdict, and the clock decides between advice to raise
    // it and a hint that reads were held up.
    const Case cases[] = {
        {"lost after a second",
         [](LiveResult &r) {
             r.seconds = 1.0;
             r.sub_pages = 61;
             r.failed = 10;
             r.failures_at_end = 10;
             r.failing_since_s = 0.9;
         },
         {false, EREMOTEIO},
         "answering",
         {"failed-reads", "rate"},
         "low because the sensor stopped answering after 0.9 s"},
        {"stalled after half a second",
         [](LiveResult &r) {
             r.sub_pages = 30;
             r.stalled = true;
             r.stalled_after_s = 0.5;
         },
         {true, -1},
         "data-ready",
         {"rate"},
         "low because the sensor stopped raising data-ready after 0.5 s"},
        {"refused reads lower the rate",
         [](LiveResult &r) {
             r.sub_pages = 100;
             r.failed = 40;
         },
         {},
         "failed-reads",
         {"rate"},
         "low because 40 reads were refused"},
        {"slow clock alone",
         [](LiveResult &r) { r.sub_pages = 48; },
         {true, -1},
         "",
         {},
         "raise the bus clock"},
        {"fast clock, slow reads",
         [](LiveResult &r) { r.sub_pages = 48; },
         {false, -1},
         "",
         {},
         "held up"},
    };
    for (const Case &c : cases) {
        LiveResult r = result();
        c.change(r);
        const auto checks = live_checks(r, params, 7, c.context);
        std::string first;
        std::vector<std::string> consequences;
        for (const Check &check : checks) {
            // Keeps only the earliest failure in list order, which must be the cause.
            if (check.verdict == Verdict::fail && first.empty()) {
                first = check.id;
            }
            if (check.verdict == Verdict::consequence) {
                consequences.push_back(check.id);
                // A consequence has to name the first failure by its id and carry no fix, so that
                // the reader is sent to the cause alone.
                EXPECT_EQ(check.because, c.first_failure) << c.name;
                EXPECT_TRUE(check.fix.empty()) << c.name << ": " << check.id;
            }
            if (check.id == "rate") {
                // The explanation may stand in the detail, as for a consequence, or in the fix, as
                // for a slow clock, so both are searched.
                EXPECT_TRUE(mentions(check.detail + " " + check.fix.joined(), c.rate_mentions))
                    << c.name << ": " << check.detail << " / " << check.fix;
            }
        }
        EXPECT_EQ(first, c.first_failure) << c.name;
        EXPECT_EQ(consequences, c.consequences) << c.name;
    }
    // The lost sensor's rate counts the whole time asked for, and its cause
    // line says what a read after the check found.
    LiveResult lost = result();
    // 61 in the one second that ran would look like a normal rate; over the 3 s asked for it is
    // about 20 a second.
    lost.seconds = 1;
    lost.sub_pages = 61;
    lost.failed = lost.failures_at_end = 10;
    const auto checks = live_checks(lost, params, 7, {false, EREMOTEIO});
    EXPECT_TRUE(mentions(checks[0].detail, "no acknowledge at 0x33 (EREMOTEIO"))
        << checks[0].detail;
    // Reads the rate by position, so this line and the one on checks[0] depend on the order in
    // which live_checks lists its results.
    EXPECT_TRUE(mentions(checks[5].detail, "(61 in 3.0 s)")) << checks[5].detail;
}

// The report's text form, as the doctor prints it.
static std::string printed(const Report &report) {
    // open_memstream allocates the buffer and sets pointer and size only when the stream is
    // flushed or closed. The stream must therefore be closed before the text is copied, and the
    // buffer, which belongs to the caller, freed after that.
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buffer, &size);
    report.print_text(out);
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(DoctorReport, TextHasAFixUnderEveryNonPassAndJsonMatches) {
    Report report;
    Section &s = report.section("kernel and device");
    s.checks.push_back({"i2c-dev", Verdict::pass, "loaded", ""});
    s.checks.push_back({"bus-device", Verdict::fail, "missing", "enable it\nthen reboot"});
    report.section("bus clock")
        .checks.push_back({"bus-clock", Verdict::warn, "100 kHz", "raise it"});
    // One failure is enough for exit status 1, whatever else passed or warned.
    EXPECT_EQ(report.exit_status(), 1);

    const std::string text = printed(report);
    // The second line of a fix is indented by 14 columns, so that it lines up with the first word
    // after "fix: ".
    EXPECT_TRUE(mentions(
        text, "[FAIL] bus-device: missing\n         fix: enable it\n              then reboot\n"))
        << text;
    EXPECT_TRUE(mentions(text, "[warn] bus-clock: 100 kHz\n         fix: raise it\n")) << text;
    // The nouns follow the count, and the consequences are left out of the summary when there are
    // none.
    EXPECT_TRUE(mentions(text, "summary: 1 passed, 1 warning, 1 failure\n")) << text;

    const auto json = nlohmann::json::parse(report.json());
    // JSON has one flat list across all sections, in the order they were added, and each check
    // names its section.
    ASSERT_EQ(json["checks"].size(), 3u);
    EXPECT_EQ(json["checks"][1]["verdict"], "fail");
    EXPECT_EQ(json["checks"][1]["section"], "kernel and device");
    EXPECT_EQ(json["summary"]["failures"], 1);
    EXPECT_EQ(json["exit_status"], 1);

    Report clean;
    clean.section("display").checks.push_back({"font", Verdict::warn, "missing", "install it"});
    // Warnings alone leave the exit status at 0.
    EXPECT_EQ(clean.exit_status(), 0);
}

TEST(DoctorReport, FixCommandsAndConsequencesInTextAndJson) {
    Report report;
    Section &s = report.section("live");
    // The fix has prose and commands as separate parts, so that text output can label the commands
    // "run:" and JSON can give them as an array.
    s.checks.push_back({"answering", Verdict::fail, "stopped answering after 1.0 s",
                        Fix("check the power:", {"sudo i2cdetect -y 1", "echo done"})});
    Check rate{"rate", Verdict::consequence, "low because the sensor stopped answering"};
    rate.because = "answering";
    s.checks.push_back(rate);
    report.leave_out("display");

    const std::string text = printed(report);
    EXPECT_TRUE(mentions(text,
                         "         fix: check the power:\n"
                         "         run: sudo i2cdetect -y 1\n"
                         "              echo done\n"))
        << text;
    // A consequence gets its own mark and its own count, so a single cause is not counted as two
    // failures.
    EXPECT_TRUE(mentions(text, "[ => ] rate: low because")) << text;
    EXPECT_TRUE(mentions(text, "not checked: display\n")) << text;
    EXPECT_TRUE(mentions(text, "summary: 0 passed, 0 warnings, 1 failure, 1 consequence\n"))
        << text;

    const auto json = nlohmann::json::parse(report.json());
    EXPECT_EQ(json["schema_version"], kReportSchemaVersion);
    EXPECT_EQ(json["first_failure"], "answering");
    EXPECT_EQ(json["not_checked"], nlohmann::json::array({"display"}));
    EXPECT_EQ(json["checks"][0]["fix"]["text"], "check the power:");
    EXPECT_EQ(json["checks"][0]["fix"]["commands"],
              nlohmann::json::array({"sudo i2cdetect -y 1", "echo done"}));
    EXPECT_EQ(json["checks"][1]["verdict"], "consequence");
    EXPECT_EQ(json["checks"][1]["because"], "answering");
    // The commands are an empty array when there are none, so a consumer can loop over them
    // without a test, whereas "because" is left out of any check that is not a consequence.
    EXPECT_EQ(json["checks"][1]["fix"]["commands"], nlohmann::json::array());
    EXPECT_FALSE(json["checks"][0].contains("because"));
    EXPECT_EQ(json["summary"]["consequences"], 1);
    EXPECT_EQ(json["exit_status"], 1);
    // With no failure the key is still there and holds null.
    EXPECT_TRUE(nlohmann::json::parse(Report().json())["first_failure"].is_null());
}

TEST(DoctorReport, SectionsStayWhereTheyAreAsMoreAreAdded) {
    // The doctor fills a section after starting the next ones.
    Report report;
    // This reference is used again after twenty more sections were added. The report must
    // therefore store sections so that growth does not move them; a vector that reallocated would
    // leave the reference dangling.
    Section &first = report.section("calibration");
    for (int i = 0; i < 20; i++) {
        report.section("more " + std::to_string(i));
    }
    first.checks.push_back({"eeprom", Verdict::fail, "copy failed", "check the wiring"});
    // Finding the check through the report proves that the push reached the stored section and not
    // a stale copy; the pointer must be non-null for that.
    ASSERT_NE(report.find("eeprom"), nullptr);
    EXPECT_EQ(report.sections().front().checks.size(), 1u);
    EXPECT_EQ(report.exit_status(), 1);
}
