// The sensor library's transport, answered in process by a device model.
#include "calvendra_sim/sim_bus.h"

#include <cstdio>

#include "mlx90640-driver/MLX90640_I2C_Driver.h"
#include "replay_source.h"

namespace calvendra::sim::bus {
namespace {

// One device with its own virtual time. An hz of 0 means that transfers are not timed.
struct Bus {
    std::unique_ptr<DeviceModel> device;
    VirtualClock clock;
    std::uint32_t hz = 0;
};

// Built on first use and shared by the whole process, so the C functions below need no handle.
Bus &the_bus() {
    static Bus bus;
    return bus;
}

int run(const BusMessage *messages, std::size_t count) {
    Bus &bus = the_bus();
    // device() comes first because it may configure the bus and reset the clock. The model sees
    // the time at which the transfer starts; the duration is added afterwards, also for a failed
    // transfer.
    const int result = device().transfer(messages, count, bus.clock.now());
    bus.clock.advance(transfer_duration(messages, count, bus.hz));
    return result;
}

// Without bus timing nothing moves the clock between polls; jump to the
// next measurement instead of spinning.
void skip_idle_poll(std::uint16_t address, std::uint16_t status) {
    Bus &bus = the_bus();
    // Only a read that starts at the status register and finds no data ready counts as an idle
    // poll. bus.device is set by then, because run() has already used it.
    if (bus.hz == 0 && address == kStatusAddress && !(status & kStatusDataReady)) {
        bus.clock.advance_to(bus.device->next_measurement());
    }
}

}  // namespace

// If no source can be made, the error is logged and the present device, clock and speed stay as
// they were.
bool configure(const SimConfig &config) {
    std::string error;
    auto source = make_source(config, error);
    if (!source) {
        log_to_stderr(error);
        return false;
    }
    configure(source, config);
    return true;
}

void configure(std::shared_ptr<MeasurementSource> source, const SimConfig &config) {
    Bus &bus = the_bus();
    bus.clock.reset();
    bus.hz = config.bus_hz;
    // A recording starts the device at the resolution it was recorded with.
    const std::uint16_t control1 = replay_power_up_control1(*source, config.control1_power_up);
    bus.device = std::make_unique<DeviceModel>(std::move(source), control1, config.faults);
}

// The first use without a configuration sets up the default one with untimed transfers. The
// reference is valid until the next configure(), which replaces the device.
DeviceModel &device() {
    Bus &bus = the_bus();
    if (!bus.device) {
        SimConfig defaults;
        defaults.bus_hz = 0;
        configure(defaults);
    }
    return *bus.device;
}

VirtualClock &clock() {
    return the_bus().clock;
}
std::uint32_t bus_hz() {
    return the_bus().hz;
}
// Applies from the next transfer on; the clock and the device keep their state.
void set_bus_hz(std::uint32_t hz) {
    the_bus().hz = hz;
}

}  // namespace calvendra::sim::bus

using calvendra::sim::BusMessage;
using calvendra::sim::kMessageNoStart;
using calvendra::sim::kMessageRead;

namespace {

MLX90640_I2CReportFn reporter = nullptr;
void *reporter_context = nullptr;

// The same reporting as the Linux transport: standard output unless taken.
void report(const char *line) {
    if (reporter != nullptr) {
        reporter(line, reporter_context);
    } else {
        std::puts(line);
    }
}

}  // namespace

extern "C" {

// Passing null brings back standard output. The context is handed to the reporter unchanged with
// every line.
void MLX90640_I2CSetReporter(MLX90640_I2CReportFn report_line, void *context) {
    reporter = report_line;
    reporter_context = context;
}

void MLX90640_I2CInit(void) {}

// The requested frequency is ignored; simulated timing follows the hz held by the bus.
void MLX90640_I2CFreqSet(int) {}

// The in-process bus has no descriptor to close.
void MLX90640_I2CClose(void) {}

int MLX90640_I2CGeneralReset(void) {
    MLX90640_I2CWrite(0x33, 0x0006, 0x0000);
    return 0;
}

int MLX90640_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead,
                     uint16_t *data) {
    std::uint8_t cmd[2] = {static_cast<std::uint8_t>(startAddress >> 8),
                           static_cast<std::uint8_t>(startAddress & 0xFF)};
    std::uint8_t buf[2 * MLX90640_I2C_MAX_READ_WORDS] = {};
    // Checked before any transfer, so a refused length costs no virtual time. The upper limit
    // protects buf, and refusing 0 guarantees that data[0] exists for the poll check at the end.
    if (nMemAddressRead == 0 || nMemAddressRead > MLX90640_I2C_MAX_READ_WORDS) {
        report("I2C Read Error!");
        return -1;
    }
    const BusMessage messages[2] = {
        {slaveAddr, 0, 2, cmd},
        {slaveAddr, kMessageRead | kMessageNoStart, static_cast<std::uint16_t>(2 * nMemAddressRead),
         buf},
    };
    if (calvendra::sim::bus::run(messages, 2) < 0) {
        report("I2C Read Error!");
        return -1;
    }
    for (int i = 0; i < nMemAddressRead; ++i) {
        // Words travel high byte first: 0x12, 0x34 becomes 0x1234. data is only written after a
        // successful transfer, so a failure leaves the caller's buffer alone.
        data[i] = static_cast<uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]);
    }
    calvendra::sim::bus::skip_idle_poll(startAddress, data[0]);
    return 0;
}

int MLX90640_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data) {
    // Register address, then value, each high byte first: 0x1901 to 0x800D is sent as 80 0D 19 01.
    std::uint8_t cmd[4] = {static_cast<std::uint8_t>(writeAddress >> 8),
                           static_cast<std::uint8_t>(writeAddress & 0xFF),
                           static_cast<std::uint8_t>(data >> 8),
                           static_cast<std::uint8_t>(data & 0xFF)};
    const BusMessage message = {slaveAddr, 0, 4, cmd};
    if (calvendra::sim::bus::run(&message, 1) < 0) {
        report("I2C Write Error!");
        return -1;
    }
    return 0;
}

}  // extern "C"
