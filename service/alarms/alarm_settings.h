// An alarm of the service, one [[alarm]] table of the configuration file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/table.h"

namespace calvendra::service::alarms {

enum class Kind { max, region, rise };
const char *kind_name(Kind kind);

// A rectangle of pixels in sensor rows (0-23) and columns (0-31).
struct Region {
    int row = 0;
    int column = 0;
    int rows = 24;
    int columns = 32;
};

struct AlarmSettings {
    std::string name;
    Kind kind = Kind::max;
    // max, region: °C the maximum must reach. rise: K per minute.
    double threshold = 0.0;
    // The value must fall this far below the threshold (K, or K/min) to clear.
    double hysteresis = 1.0;
    // The threshold must be reached for this long before the alarm is raised.
    std::chrono::milliseconds hold{0};
    Region region;                            // region
    std::chrono::milliseconds window{60000};  // rise: the rise is measured over this time
    // Run directly (no shell) at every change, with the values in the
    // environment; empty: none.
    std::vector<std::string> command;
    std::string defined_at;  // FILE:LINE of its name, for messages
};

// Each alarm is checked on every frame and has its own metrics and MQTT
// topic; each has one region at most, so this bounds the regions too.
constexpr std::size_t kMaxAlarms = 64;

// Reads one [[alarm]] table.
void read_alarm_table(config::Table &table, AlarmSettings &alarm);
// Checks across the alarms: names given and unique.
void finish_alarms(const config::CommandLine &, std::vector<AlarmSettings> &alarms);

}  // namespace calvendra::service::alarms
