// calvendra-tool doctor: checks the board set-up the viewer needs, one line
// per check, with the fix for anything that does not pass.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/command_common.h"
#include "cli/tool.h"
#include "doctor/announce_check.h"
#include "doctor/bus_clock.h"
#include "doctor/calibration_checks.h"
#include "doctor/device_checks.h"
#include "doctor/display_checks.h"
#include "doctor/live_check.h"
#include "doctor/report.h"
#include "sensor/session.h"

namespace calvendra::tools {
namespace {

using namespace calvendra::doctor;
namespace rec = calvendra::recording;

constexpr int kRefreshCode = 7;  // the viewer's

struct DoctorArguments {
    bool json = false;
    std::string root;
    std::string device;
    double seconds = 3;
};

// The library reports refused transfers on standard output; while the checks
// run that goes to standard error, so that the report (JSON included) is
// all that standard output carries.
class LibraryLinesToStderr {
  public:
    LibraryLinesToStderr() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~LibraryLinesToStderr() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    LibraryLinesToStderr(const LibraryLinesToStderr &) = delete;
    LibraryLinesToStderr &operator=(const LibraryLinesToStderr &) = delete;

  private:
    int saved_ = -1;
};

Check skipped(const char *id, const char *why) {
    return {id, Verdict::skip, why, ""};
}

Check start_up_check(const rec::CaptureSettings &s) {
    if (s.refresh_rate_status == 0 && s.pattern_status == 0) {
        return {"start-up", Verdict::pass, "refresh-rate code 7 and the chess pattern set", ""};
    }
    return {"start-up", Verdict::fail,
            "setting the sensor up failed (refresh rate " + std::to_string(s.refresh_rate_status) +
                ", pattern " + std::to_string(s.pattern_status) + ")",
            "transfers to the sensor fail: check the wiring and the pull-up resistors"};
}

// Calibration and the live check, on a sensor that answered.
void check_sensor(Report &report, double seconds) {
    Section &calibration = report.section("calibration");
    sensor::SessionSettings settings;  // the viewer's: 0x33, code 7, chess
    sensor::Session session(settings);
    session.start();
    const rec::Header &header = session.header();
    EepromImage eeprom{};
    std::copy(header.eeprom.begin(), header.eeprom.end(), eeprom.begin());
    calibration.checks = calibration_checks(header.settings.eeprom_status, eeprom,
                                            session.extraction_status(), session.calibration());
    Section &live = report.section("live");
    live.checks.push_back(start_up_check(header.settings));
    if (calibration.checks.front().verdict == Verdict::fail) {
        live.checks.push_back(skipped("live", "needs a calibration to read the sensor with"));
        return;
    }
    const auto checks =
        live_checks(run_live(session, seconds), session.calibration(), kRefreshCode);
    live.checks.insert(live.checks.end(), checks.begin(), checks.end());
}

Report diagnose(const DoctorArguments &a) {
    const SystemTree tree(a.root);
    Report report;
    Section &kernel = report.section("kernel and device");
    const Check i2c_dev = i2c_dev_check(tree);
    kernel.checks.push_back(i2c_dev);
    BusDevice bus;
    const DeviceFacts facts =
        probe_device(a.device.empty() ? tree.path(kBusDevice) : a.device, bus);
    kernel.checks.push_back(
        bus_device_check(facts, i2c_buses(tree), i2c_dev.verdict == Verdict::pass));
    kernel.checks.push_back(permission_check(facts));
    kernel.checks.push_back(address_check(facts, bound_driver(tree)));
    kernel.checks.push_back(answer_check(facts));
    const bool answers = facts.answer_error == 0;

    ClockFacts clock = read_clock(tree);
    if (answers) {
        clock.measured_hz = measure_clock(bus);
    }
    report.section("bus clock").checks.push_back(bus_clock_check(clock, kRefreshCode));

    if (answers) {
        check_sensor(report, a.seconds);
    } else {
        report.section("calibration")
            .checks.push_back(skipped("eeprom", "needs a sensor that answers"));
        report.section("live").checks.push_back(skipped("live", "needs a sensor that answers"));
    }

    Section &display = report.section("display");
    const char *requested = std::getenv("SDL_VIDEODRIVER");
    const std::string only = requested ? requested : "";
    display.checks.push_back(video_check(try_video_drivers(only), only));
    display.checks.push_back(dri_check(probe_dri(tree), facts.user));
    display.checks.push_back(font_check(kViewerFont));
    report.section("network").checks.push_back(announce_check(browse_announcements(2.0)));
    return report;
}

int run_doctor(const DoctorArguments &a) {
    Report report;
    {
        LibraryLinesToStderr redirect;
        report = diagnose(a);
    }
    if (a.json) {
        std::fputs(report.json().c_str(), stdout);
    } else {
        report.print_text(stdout);
    }
    std::fflush(stdout);
    return report.exit_status() == 0 ? kExitOk : kExitFailure;
}

}  // namespace

Command add_doctor_command(CLI::App &app) {
    auto a = std::make_shared<DoctorArguments>();
    const char *root = std::getenv("CALVENDRA_DOCTOR_ROOT");
    a->root = root ? root : "/";
    CLI::App *command = app.add_subcommand(
        "doctor", "check the board set-up the viewer needs, and say how to fix it");
    command->add_flag("--json", a->json, "the report as JSON");
    command->add_option("--root", a->root,
                        "read /sys, /proc, /dev and /boot below this folder "
                        "(default: $CALVENDRA_DOCTOR_ROOT or /)");
    command->add_option("--device", a->device, "the bus device to check (default: ROOT/dev/i2c-1)");
    command->add_option("--seconds", a->seconds, "length of the live check")
        ->check(CLI::Range(0.2, 60.0))
        ->capture_default_str();
    return {command, [a] { return run_doctor(*a); }};
}

}  // namespace calvendra::tools
