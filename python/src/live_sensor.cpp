/*
 * Runs a thermal sensor for Python over the process's single I2C transport and turns its sub-pages
 * into temperature images. Constructing a LiveSensor claims the transport and starts the session;
 * each read takes one record and merges its temperatures into an image kept between reads; closing
 * or destroying the object frees the transport. One mutex per object serialises use of its
 * session, while process-wide ones guard the claim on the transport and the queue of bus messages.
 */
#include "live_sensor.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "mlx90640-driver/MLX90640_I2C_Driver.h"

// The Linux transport's bus device, opened on its first transfer.
extern const char *i2c_device;

namespace calvendra::python {
namespace {

// Guards the transport between LiveSensors: which device it serves, and
// whether a LiveSensor has it.
std::mutex transport_mutex;
bool transport_taken = false;
std::string transport_device;

// The transport's lines wait here until the binding, holding the interpreter
// lock, hands them to Python's logging: the transport reports from a thread
// that has released that lock. Bounded, so a bus that fails for hours while
// nobody reads them costs no memory.
constexpr std::size_t kMaxPendingLines = 64;
std::mutex lines_mutex;
TransportLines pending_lines;

// Keeps the oldest lines: if 70 arrive between two drains, 64 are stored and dropped becomes 6.
// Each line is copied, so the caller's buffer may be reused.
void collect_line(const char *line, void *) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    if (pending_lines.lines.size() < kMaxPendingLines) {
        pending_lines.lines.emplace_back(line);
    } else {
        ++pending_lines.dropped;
    }
}

sensor::SessionSettings session_settings(const LiveSettings &s) {
    sensor::SessionSettings settings;
    settings.address = s.address;
    settings.refresh_rate = s.refresh_rate;
    settings.pattern = s.chess ? recording::Pattern::chess : recording::Pattern::interleaved;
    settings.emissivity = s.emissivity;
    settings.reflected_c = s.reflected_temperature;
    return settings;
}

std::string where(const LiveSettings &s) {
    char address[8];
    std::snprintf(address, sizeof address, "0x%02x", s.address);
    return std::string("sensor at ") + address + " on " + s.device;
}

// The first start-up step that failed, for the message.
const char *failed_step(const recording::CaptureSettings &s) {
    // Only meaningful after a failed start: with neither setting's status negative, the EEPROM
    // copy is the step left.
    if (s.refresh_rate_status < 0) {
        return "setting the refresh rate";
    }
    return s.pattern_status < 0 ? "setting the reading pattern" : "copying the EEPROM";
}

void take_transport(const std::string &device) {
    std::lock_guard<std::mutex> lock(transport_mutex);
    // Throws before changing anything, so the LiveSensor that holds the transport keeps its
    // device.
    if (transport_taken) {
        throw std::logic_error("this process already has the sensor on " + transport_device +
                               " open; close that Sensor first (the transport serves one bus "
                               "device at a time)");
    }
    transport_taken = true;
    transport_device = device;
    // Points into transport_device, which therefore must not change while the transport is taken.
    i2c_device = transport_device.c_str();
}

}  // namespace

double sub_page_seconds(std::uint8_t refresh_rate) {
    return std::chrono::duration<double>(sensor::sub_page_period(refresh_rate)).count();
}

void take_transport_lines() {
    MLX90640_I2CSetReporter(collect_line, nullptr);
}

TransportLines drain_transport_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    TransportLines taken = std::move(pending_lines);
    // Moving leaves the dropped count behind, so without this reset the next drain would report it
    // again.
    pending_lines = TransportLines{};
    return taken;
}

LiveSensor::LiveSensor(const LiveSettings &settings)
    : settings_(settings), session_(session_settings(settings)) {
    take_transport(settings_.device);
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    // Pixels stay NaN until a sub-page covering them has been read.
    to_.fill(std::numeric_limits<float>::quiet_NaN());
    const int status = session_.start();
    if (status < 0) {
        // A constructor that throws never runs the destructor, so the transport has to be given
        // back here.
        release_transport();
        throw LiveError(status, "no answer from the " + where(settings_) + " (" +
                                    failed_step(session_.header().settings) + " failed)");
    }
}

LiveSensor::~LiveSensor() {
    close();
}

// Call with mutex_ held. The bus is closed before the claim is cleared; the other way round, this
// could close a bus another LiveSensor had just taken.
void LiveSensor::release_transport() {
    open_ = false;
    MLX90640_I2CClose();
    std::lock_guard<std::mutex> lock(transport_mutex);
    transport_taken = false;
}

void LiveSensor::close() {
    // Set before waiting for the lock, so new reads give up at once while one in progress finishes
    // first.
    closing_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
        release_transport();
    }
}

std::optional<SubPage> LiveSensor::read(std::chrono::microseconds wait) {
    if (closing_) {
        throw LiveClosed();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again because close may have run while this call waited for the lock.
    if (!open_) {
        throw LiveClosed();
    }
    std::optional<recording::SubPageRecord> record = session_.read(wait);
    if (!record) {
        return std::nullopt;
    }
    if (record->status == MLX90640_I2C_ERROR) {
        throw LiveError(record->status, "the " + where(settings_) + " stopped answering");
    }
    SubPage page;
    page.record = *record;
    // Records without a usable sub-page are numbered too; timeouts and bus errors use no number.
    page.sequence = sequence_++;
    page.subpage = page.record.status;
    if (!sensor::holds_sub_page(page.record)) {
        return page;
    }
    const sensor::SubPageTemperatures t = session_.temperatures(page.record, to_.data());
    page.ta = t.ambient_c;
    page.vdd = t.vdd;
    // Assigned as a snapshot that combines this sub-page with the pixels kept from earlier reads.
    page.to = to_;
    return page;
}

}  // namespace calvendra::python
