// The doctor's categories of checks, in report order, each one section of the
// report that --only and --skip choose by name. A new category is a function
// of the context (in a file of its own) and one line in categories().
#ifndef CALVENDRA_TOOLS_DOCTOR_CATEGORIES_H
#define CALVENDRA_TOOLS_DOCTOR_CATEGORIES_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "doctor/bus_clock.h"
#include "doctor/bus_device.h"
#include "doctor/device_checks.h"
#include "doctor/report.h"
#include "doctor/system_tree.h"
#include "sensor/session.h"

namespace calvendra::doctor {

constexpr int kRefreshCode = 7;  // the viewer's

struct DoctorOptions {
    std::string root = "/";
    std::string device;  // default: ROOT/dev/i2c-1
    double seconds = 3;
    std::set<std::string> only;  // empty: every category
    std::set<std::string> skip;
};

// What every category may look at: the system tree and the bus device,
// probed once before any category runs (later categories need to know
// whether the sensor answers even when the device checks are left out), and
// the sensor session, started by the first category that needs it.
struct DoctorContext {
    explicit DoctorContext(DoctorOptions options);

    DoctorOptions options;
    SystemTree tree;
    BusDevice bus;
    DeviceFacts device;
    bool i2c_dev_loaded = false;
    BusFacts bus_facts;
    bool clock_slow = false;  // set by the bus-clock check

    bool answers() const { return device.answer_error == 0; }
    // True when the display checks were asked for by name.
    bool chosen(const std::string &category) const { return options.only.count(category) > 0; }
    // The session, started on first use as the viewer starts the sensor.
    sensor::Session &session();
    bool session_started() const { return session_ != nullptr; }

  private:
    std::unique_ptr<sensor::Session> session_;
};

struct Category {
    std::string name;   // for --only and --skip: "device", "clock", ...
    std::string title;  // the report's section
    void (*run)(DoctorContext &context, Section &section);
};

const std::vector<Category> &categories();
bool is_category(const std::string &name);

// Runs the chosen categories in order.
Report diagnose(DoctorContext &context);

}  // namespace calvendra::doctor

#endif
