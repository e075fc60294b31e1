/*
 * Runs the doctor's categories in a fixed order over one shared DoctorContext and gathers their
 * checks in a Report. The constructor probes the kernel, bus and device once; the categories then
 * use those facts and skip what cannot work without a bus or an answering sensor. Order matters:
 * the clock category stores clock_slow, which the live one passes on, and calibration and live
 * share the session that session() starts on first use. diagnose() drives it all from the table in
 * categories().
 */
#include "doctor/categories.h"

#include <algorithm>
#include <cstdlib>

#include "doctor/calibration_checks.h"
#include "doctor/display_checks.h"
#include "doctor/live_check.h"

namespace calvendra::doctor {
namespace {

namespace rec = calvendra::recording;

Check skipped(const char *id, const std::string &why) {
    return {id, Verdict::skip, why, ""};
}

void device_category(DoctorContext &c, Section &section) {
    section.checks.push_back(i2c_dev_check(c.tree));
    section.checks.push_back(bus_device_check(c.device, c.bus_facts));
    section.checks.push_back(permission_check(c.device, find_access_files(c.tree)));
    section.checks.push_back(address_check(c.device, bound_driver(c.tree)));
    section.checks.push_back(answer_check(c.device));
}

void clock_category(DoctorContext &c, Section &section) {
    // Without bus 1 there is no clock to set, and advice about it would
    // only distract from the missing bus.
    if (!c.bus_facts.adapter && c.device.open_error != 0 && c.device.open_error != EACCES &&
        c.device.open_error != EPERM) {
        // EACCES and EPERM do not lead here: they mean access was refused, not that the bus is
        // missing, and the device tree can still tell the clock.
        section.checks.push_back(skipped("bus-clock", "needs bus 1 (see bus-device)"));
        return;
    }
    ClockFacts clock = read_clock(c.tree);
    if (c.answers()) {
        clock.measured_hz = measure_clock(c.bus);
    }
    Check check = bus_clock_check(clock, kRefreshCode);
    // Also true when no clock was found, since that is a warning as well.
    c.clock_slow = check.verdict == Verdict::warn;
    section.checks.push_back(check);
}

void calibration_category(DoctorContext &c, Section &section) {
    if (!c.answers()) {
        section.checks.push_back(skipped("eeprom", "needs a sensor that answers"));
        return;
    }
    sensor::Session &session = c.session();
    const rec::Header &header = session.header();
    EepromImage eeprom{};
    // The image has a fixed size and std::copy checks no bounds, so header.eeprom must not hold
    // more words than it.
    std::copy(header.eeprom.begin(), header.eeprom.end(), eeprom.begin());
    // Replaces the list instead of appending, so a check pushed into this section earlier would be
    // lost.
    section.checks = calibration_checks(header.settings.eeprom_status, eeprom,
                                        session.extraction_status(), session.calibration());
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

bool eeprom_copied(const rec::Header &header) {
    const auto &words = header.eeprom;
    // Same test as in calibration_checks(): all words equal, and either 0 or 0xFFFF. A uniform
    // 0x1234 is not blank.
    const bool blank = std::all_of(words.begin(), words.end(), [&](std::uint16_t w) {
        return w == words.front() && (w == 0 || w == 0xFFFF);
    });
    return header.settings.eeprom_status == 0 && !blank;
}

void live_category(DoctorContext &c, Section &section) {
    if (!c.answers()) {
        section.checks.push_back(skipped("live", "needs a sensor that answers"));
        return;
    }
    sensor::Session &session = c.session();
    // Added before the calibration is looked at, so a failed set-up is reported even when the live
    // run is skipped.
    section.checks.push_back(start_up_check(session.header().settings));
    if (!eeprom_copied(session.header())) {
        section.checks.push_back(skipped("live", "needs a calibration to read the sensor with"));
        return;
    }
    const LiveResult result = run_live(session, c.options.seconds);
    LiveContext context;
    context.clock_slow = c.clock_slow;
    // The session's transport gives no errno, so the status register is read once more through the
    // bus device to learn why the sensor went silent. Only the error is kept, not the value read.
    if (result.failures_at_end >= kFailuresForLost) {
        std::uint16_t status = 0;
        context.answer_error_after = c.bus.read(kSensorAddress, kStatusRegister, 1, &status);
    }
    const auto checks = live_checks(result, session.calibration(), kRefreshCode, context);
    section.checks.insert(section.checks.end(), checks.begin(), checks.end());
}

bool display_configured() {
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

void display_category(DoctorContext &c, Section &section) {
    const char *requested = std::getenv("SDL_VIDEODRIVER");
    // getenv() gives null for an unset variable, and a std::string must not be built from that.
    const std::string only = requested ? requested : "";
    section.checks.push_back(
        video_check(try_video_drivers(only), only, display_configured() || c.chosen("display")));
    section.checks.push_back(dri_check(probe_dri(c.tree), c.device.user));
    section.checks.push_back(font_check(kViewerFont));
}

// skip beats only: a name in both sets is left out.
bool runs(const DoctorOptions &o, const std::string &name) {
    return (o.only.empty() || o.only.count(name) > 0) && o.skip.count(name) == 0;
}

}  // namespace

// tree takes its root from options because o has been moved from by then, so the class must
// declare options before tree. In the body i2c_dev_loaded is set first, as read_bus_facts() takes
// it.
DoctorContext::DoctorContext(DoctorOptions o) : options(std::move(o)), tree(options.root) {
    i2c_dev_loaded = i2c_dev_check(tree).verdict == Verdict::pass;
    bus_facts = read_bus_facts(tree, i2c_dev_loaded);
    device = probe_device(options.device.empty() ? tree.path(kBusDevice) : options.device, bus);
}

sensor::Session &DoctorContext::session() {
    // Whichever category asks first starts the sensor; later callers get the same session without
    // a second start.
    if (!session_) {
        session_ = std::make_unique<sensor::Session>();  // the viewer's: 0x33, code 7, chess
        session_->start();
    }
    return *session_;
}

const std::vector<Category> &categories() {
    // Built on the first call and kept for the whole run, so references to it stay valid.
    // diagnose() follows this order, so a category must come after those whose results it uses.
    static const std::vector<Category> all = {
        {"device", "kernel and device", device_category},
        {"clock", "bus clock", clock_category},
        {"calibration", "calibration", calibration_category},
        {"live", "live", live_category},
        {"display", "display", display_category},
    };
    return all;
}

bool is_category(const std::string &name) {
    const auto &all = categories();
    return std::any_of(all.begin(), all.end(), [&](const Category &c) { return c.name == name; });
}

Report diagnose(DoctorContext &context) {
    Report report;
    for (const Category &category : categories()) {
        if (runs(context.options, category.name)) {
            category.run(context, report.section(category.title));
        } else {
            // Categories that do not run are still recorded, so the report can account for each
            // entry of the table.
            report.leave_out(category.name);
        }
    }
    return report;
}

}  // namespace calvendra::doctor
