/*
 * Turns CALVENDRA_SIM_ environment variables into a SimConfig, then builds a simulated device from
 * it. Small parsers check each value strictly, and the first one that fails ends the parsing with
 * a message that names the variable. The result goes to make_device, which has make_source pick
 * where the measurements come from and wraps that source in a DeviceModel. Failures travel through
 * an error string next to an empty optional or a null pointer, so callers test the return value
 * first.
 */
#include "calvendra_sim/config.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "live_source.h"
#include "replay_source.h"

namespace calvendra::sim {
namespace {

using Getenv = std::function<const char *(const char *)>;

// Accepts only text that strtod consumes to its end, so "3.3" passes and "3.3V" fails. The finite
// check also drops "nan" and "inf"; a NaN would otherwise slip through callers' range tests, since
// both its comparisons are false. On failure out may still have been overwritten.
bool to_double(const std::string &text, double &out) {
    char *end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(out);
}

bool to_unsigned(const std::string &text, unsigned long long max, unsigned long long &out) {
    char *end = nullptr;
    // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest value, so
    // a leading minus is refused first. Empty text must go too, because its end pointer already
    // sits on the terminator and would pass as 0.
    if (text.empty() || text[0] == '-')
        return false;
    out = std::strtoull(text.c_str(), &end, 0);  // decimal or 0x...
    return *end == '\0' && out <= max;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        // Empty parts are dropped, so "3,,7," gives just 3 and 7, and text made only of separators
        // gives an empty list.
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// Appends to out as it goes, so a bad item leaves the earlier ones in place; the caller discards
// the whole configuration then. Duplicates are kept and an empty list succeeds.
bool pixel_list(const std::string &text, std::vector<int> &out) {
    for (const std::string &item : split(text, ',')) {
        unsigned long long n = 0;
        if (!to_unsigned(item, kPixels - 1, n))
            return false;
        out.push_back(static_cast<int>(n));
    }
    return true;
}

// Leaves chess untouched when the text matches neither word, so callers can pass a configuration
// field directly.
bool pattern(const std::string &text, bool &chess) {
    if (text != "chess" && text != "interleaved")
        return false;
    chess = text == "chess";
    return true;
}

// One item of CALVENDRA_SIM_FAULTS.
bool fault_item(const std::string &item, Faults &faults) {
    const auto eq = item.find('=');
    // Without an equals sign eq is npos and substr takes the whole item as the name. "no-ack" and
    // "no-ack=" therefore both reach the branch for an empty value.
    const std::string name = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    unsigned long long n = 0;
    double seconds = 0;
    if (name == "absent" && value.empty()) {
        faults.absent = true;
    } else if (name == "no-ack" && value.empty()) {
        // Time 0 makes DeviceModel::transfer refuse from the first transfer on, as it compares now
        // >= no_ack_from.
        faults.no_ack_from = 0;
    } else if (name == "no-ack" && to_double(value, seconds) && seconds >= 0) {
        faults.no_ack_from = from_seconds(seconds);
    } else if (name == "eeprom-zeros" && value.empty()) {
        faults.eeprom_zeros = true;
    } else if (name == "refuse-every" && to_unsigned(value, 1u << 30, n) && n > 0) {
        faults.refuse_every = static_cast<unsigned>(n);
    } else if (name == "refuse-at" && to_unsigned(value, 0xFFFF, n)) {
        faults.refuse_address = static_cast<std::uint16_t>(n);
        // An address alone would do nothing, because refused_by_fault returns early while
        // refuse_every is 0. Setting 1 refuses each matching transfer, and a count given before or
        // after this item still wins: "refuse-at=0x10,refuse-every=3" refuses every third match.
        if (!faults.refuse_every)
            faults.refuse_every = 1;
    } else if (name == "refuse-from" && to_double(value, seconds) && seconds >= 0) {
        // Combines with refuse-at: a transfer counts towards refuse_every only when it meets both
        // the start time and the address.
        faults.refuse_from = from_seconds(seconds);
        if (!faults.refuse_every)
            faults.refuse_every = 1;
    } else if (name == "invalid-pixel" && to_unsigned(value, 1u << 30, n) && n > 0) {
        faults.invalid_pixel_every = static_cast<unsigned>(n);
    } else if (name == "invalid-aux" && to_unsigned(value, 1u << 30, n) && n > 0) {
        faults.invalid_aux_every = static_cast<unsigned>(n);
    } else if (name == "stall") {
        const auto plus = value.find('+');
        double from = 0, length = 0;
        // The split is at the first plus sign, so "5+2" stalls from 5 s up to but not including 7
        // s. A start written with a signed exponent, as in "1e+3+2", is cut to "1e" and rejected.
        if (plus == std::string::npos || !to_double(value.substr(0, plus), from) ||
            !to_double(value.substr(plus + 1), length) || from < 0 || length <= 0) {
            return false;
        }
        faults.stall_from = from_seconds(from);
        faults.stall_for = from_seconds(length);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<SimConfig> config_from_environment(std::string &error, const Getenv &getenv_fn) {
    // An empty function falls back to the process environment; passing one lets a caller supply
    // the variables itself.
    const Getenv get = getenv_fn ? getenv_fn : [](const char *name) { return std::getenv(name); };
    SimConfig config;
    // Reads the variable again to quote it, and must only be called once text() has found it, as a
    // null pointer cannot be appended to a string.
    auto bad = [&](const char *name, const char *expected) {
        error = std::string(name) + "=" + get(name) + ": expected " + expected;
        return std::nullopt;
    };
    auto text = [&](const char *name) -> std::optional<std::string> {
        const char *value = get(name);
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
    double number = 0;
    unsigned long long integer = 0;
    if (auto v = text("CALVENDRA_SIM_SCENE")) {
        // Parsed here only to report a bad scene early; the text is what gets stored, and
        // make_source parses it again.
        if (!parse_scene(*v))
            return bad("CALVENDRA_SIM_SCENE",
                       "lively, uniform:T, gradient[:HOT:COLD] or heat:BASE:HOT:START[:RAMP[:END]]");
        config.scene = *v;
    }
    if (auto v = text("CALVENDRA_SIM_LIVE")) {
        config.live = *v;
        // Has to come before the bus clock is read, so that an explicit CALVENDRA_SIM_BUS_HZ
        // overrides this 0.
        config.bus_hz = 0;  // the transfers stay on this machine
    }
    if (auto v = text("CALVENDRA_SIM_BUS_HZ")) {
        if (!to_unsigned(*v, 5'000'000, integer) || (integer > 0 && integer < 1000)) {
            return bad("CALVENDRA_SIM_BUS_HZ",
                       "0 (instantaneous) or a clock of 1000 to 5000000 Hz");
        }
        config.bus_hz = static_cast<std::uint32_t>(integer);
    }
    if (auto v = text("CALVENDRA_SIM_AMBIENT")) {
        if (!to_double(*v, number) || number < -40 || number > 85) {
            return bad("CALVENDRA_SIM_AMBIENT", "a die temperature of -40 to 85 degrees");
        }
        config.environment.ambient = number;
    }
    if (auto v = text("CALVENDRA_SIM_VDD")) {
        if (!to_double(*v, number) || number < 2.8 || number > 3.8) {
            return bad("CALVENDRA_SIM_VDD", "a supply of 2.8 to 3.8 volts");
        }
        config.environment.vdd = number;
    }
    if (auto v = text("CALVENDRA_SIM_NOISE")) {
        if (!to_double(*v, number) || number < 0 || number > 1000) {
            return bad("CALVENDRA_SIM_NOISE", "an RMS noise of 0 to 1000 counts");
        }
        config.environment.noise = number;
    }
    if (auto v = text("CALVENDRA_SIM_SEED")) {
        if (!to_unsigned(*v, ~0ull, integer))
            return bad("CALVENDRA_SIM_SEED", "an unsigned number");
        config.environment.noise_seed = integer;
    }
    if (auto v = text("CALVENDRA_SIM_BROKEN")) {
        if (!pixel_list(*v, config.calibration.broken_pixels)) {
            return bad("CALVENDRA_SIM_BROKEN", "pixel numbers 0-767 separated by commas");
        }
    }
    if (auto v = text("CALVENDRA_SIM_OUTLIERS")) {
        if (!pixel_list(*v, config.calibration.outlier_pixels)) {
            return bad("CALVENDRA_SIM_OUTLIERS", "pixel numbers 0-767 separated by commas");
        }
    }
    if (auto v = text("CALVENDRA_SIM_CALIBRATION_PATTERN")) {
        if (!pattern(*v, config.calibration.calibrated_in_chess)) {
            return bad("CALVENDRA_SIM_CALIBRATION_PATTERN", "chess or interleaved");
        }
    }
    // The next three variables each replace their own bits in this word, so unset ones keep the
    // default's bits.
    std::uint16_t control = config.control1_power_up;
    if (auto v = text("CALVENDRA_SIM_RESOLUTION")) {
        if (!to_unsigned(*v, 3, integer))
            return bad("CALVENDRA_SIM_RESOLUTION", "a code of 0 to 3");
        // The limit of 3 keeps the shifted code within two bits, so it cannot spill into
        // neighbouring settings.
        control =
            static_cast<std::uint16_t>((control & ~kResolutionMask) | integer << kResolutionShift);
    }
    if (auto v = text("CALVENDRA_SIM_REFRESH")) {
        if (!to_unsigned(*v, 7, integer))
            return bad("CALVENDRA_SIM_REFRESH", "a code of 0 to 7");
        control = static_cast<std::uint16_t>((control & ~kRefreshMask) | integer << kRefreshShift);
    }
    if (auto v = text("CALVENDRA_SIM_PATTERN")) {
        bool chess = true;
        if (!pattern(*v, chess))
            return bad("CALVENDRA_SIM_PATTERN", "chess or interleaved");
        control = static_cast<std::uint16_t>(chess ? control | kChessBit : control & ~kChessBit);
    }
    config.control1_power_up = control;
    if (auto v = text("CALVENDRA_SIM_FAULTS")) {
        // Items apply from left to right, so a repeated fault takes its last value.
        for (const std::string &item : split(*v, ',')) {
            if (!fault_item(item, config.faults)) {
                return bad(
                    "CALVENDRA_SIM_FAULTS",
                    "a list of absent, no-ack[=SECONDS], eeprom-zeros, refuse-every=N, "
                    "refuse-at=ADDRESS, refuse-from=SECONDS, invalid-pixel=N, invalid-aux=N, "
                    "stall=FROM+SECONDS");
            }
        }
    }
    if (auto v = text("CALVENDRA_SIM_STATS"))
        config.stats_path = *v;
    if (auto v = text("CALVENDRA_SIM_RECORDING"))
        config.recording = *v;
    // Checked after both are read, and with its own message because bad() names just one variable.
    if (!config.live.empty() && !config.recording.empty()) {
        error = "CALVENDRA_SIM_LIVE and CALVENDRA_SIM_RECORDING exclude each other";
        return std::nullopt;
    }
    return config;
}

std::shared_ptr<MeasurementSource> make_source(const SimConfig &config, std::string &error,
                                               Logger logger) {
    // A live socket comes first, then a recording, then the scene. The first two ignore the scene,
    // calibration and environment settings.
    if (!config.live.empty()) {
        LiveOptions options;
        options.socket_path = config.live;
        return make_live_source(options, std::move(logger), error);
    }
    if (!config.recording.empty()) {
        return make_replay_source(config.recording, error);
    }
    std::shared_ptr<const Scene> scene = parse_scene(config.scene);
    // A SimConfig filled in by hand may hold a scene that was never checked, and PhysicsSource
    // dereferences its scene on each measurement.
    if (!scene) {
        error = "unknown scene " + config.scene;
        return nullptr;
    }
    return std::make_shared<PhysicsSource>(make_calibration(config.calibration), scene,
                                           config.environment);
}

std::unique_ptr<DeviceModel> make_device(const SimConfig &config, std::string &error,
                                         Logger logger) {
    // The logger is copied here because the device needs it too. The null test must precede
    // construction, since DeviceModel reads the source's EEPROM and period in its constructor.
    auto source = make_source(config, error, logger);
    if (!source)
        return nullptr;
    return std::make_unique<DeviceModel>(
        source, replay_power_up_control1(*source, config.control1_power_up), config.faults,
        std::move(logger));
}

}  // namespace calvendra::sim
