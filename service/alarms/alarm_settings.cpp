/*
 * Reads one alarm table into an AlarmSettings and checks it while the table can still say where a
 * key stands. read_alarm_table() takes the kind first, because the kind decides which threshold
 * key is required and whether a window or a region is read; a command's program is also checked on
 * disk. finish_alarms() works on the complete list, since duplicate names show only across the
 * alarms.
 */
#include "alarms/alarm_settings.h"

#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "grid/grid.h"

namespace calvendra::service::alarms {

// These words are the ones read_alarm_table() accepts for kind, and they label the metrics, so a
// new kind needs its word in both places.
const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::max:
            return "max";
        case Kind::region:
            return "region";
        case Kind::rise:
            return "rise";
    }
    return "max";
}

namespace {

constexpr int kRows = grid::kRows;
constexpr int kColumns = grid::kColumns;

void read_region(config::Table &table, Region &region) {
    for (const char *key : {"row", "column", "rows", "columns"}) {
        if (!table.has(key)) {
            table.fail(key, "a region needs row, column, rows and columns");
        }
    }
    table.whole("row", region.row, 0, kRows - 1);
    table.whole("column", region.column, 0, kColumns - 1);
    table.whole("rows", region.rows, 1, kRows);
    table.whole("columns", region.columns, 1, kColumns);
    // Each value is in range alone, but the sum may not be: row 20 with rows 5 gives 25, past the
    // 24 rows, while rows 4 gives 24 and just fits.
    if (region.row + region.rows > kRows) {
        table.fail("rows", "the region ends below the sensor's last row (23)");
    }
    if (region.column + region.columns > kColumns) {
        table.fail("columns", "the region ends right of the sensor's last column (31)");
    }
}

// Whoever may change the program runs commands as the service.
void check_program_permissions(config::Table &table, const std::string &program) {
    struct stat info;
    // A failure here is passed over because the caller has already tested the path with access().
    if (::stat(program.c_str(), &info) != 0) {
        return;
    }
    // Mode 0777 is refused, mode 0775 draws only the warning below, and 0755 passes both tests.
    if (info.st_mode & S_IWOTH) {
        table.fail("command",
                   program + " is writable by every user (mode " + config::mode_text(program) +
                       "), who could then run commands as the service: chmod o-w " + program);
    }
    if (info.st_mode & S_IWGRP) {
        table.warn("command", program + " is writable by its group (mode " +
                                  config::mode_text(program) +
                                  "), whose members can then run commands as the service: "
                                  "chmod g-w " +
                                  program);
    }
}

}  // namespace

void read_alarm_table(config::Table &table, AlarmSettings &alarm) {
    table.text("name", alarm.name);
    if (alarm.name.empty()) {
        table.fail("name", "every alarm needs a name");
    }
    // Kept for finish_alarms(), which has no table to ask for the position.
    alarm.defined_at = table.where("name");
    table.choice("kind", alarm.kind,
                 {{"max", Kind::max}, {"region", Kind::region}, {"rise", Kind::rise}});
    const bool rise = alarm.kind == Kind::rise;
    const char *threshold_key = rise ? "rise_k_per_min" : "threshold_c";
    // The field's 0.0 is only a start value, so the threshold must be given.
    if (!table.has(threshold_key)) {
        table.fail(threshold_key,
                   std::string("a ") + kind_name(alarm.kind) + " alarm needs " + threshold_key);
    }
    if (rise) {
        table.number("rise_k_per_min", alarm.threshold, 0.01, 1000.0);
        table.seconds("window_s", alarm.window, 1.0, 3600.0);
    } else {
        table.number("threshold_c", alarm.threshold, -40.0, 300.0);
    }
    table.number("hysteresis_k", alarm.hysteresis, 0.0, 100.0);
    table.seconds("hold_s", alarm.hold, 0.0, 3600.0);
    if (alarm.kind == Kind::region) {
        if (!table.has("region")) {
            table.fail("region", "a region alarm needs region = {row, column, rows, columns}");
        }
        table.table("region", [&](config::Table &r) { read_region(r, alarm.region); });
    }
    table.strings("command", alarm.command, 1);
    if (!alarm.command.empty()) {
        const std::string &program = alarm.command.front();
        if (program.empty() || program.front() != '/') {
            table.fail("command", "the program must be an absolute path (no shell looks it up)");
        }
        // Tested as the settings are read; a program removed later shows up as a failed start in
        // CommandRunner::run().
        if (::access(program.c_str(), X_OK) != 0) {
            table.fail("command", program + " is not an executable file");
        }
        check_program_permissions(table, program);
    }
}

void finish_alarms(const config::CommandLine &, std::vector<AlarmSettings> &alarms) {
    std::set<std::string> names;
    for (const AlarmSettings &a : alarms) {
        // insert() reports false for a name already in the set, so the error points at the later
        // of the two alarms. Names that differ only in case count as different.
        if (!names.insert(a.name).second) {
            throw config::Error(a.defined_at + ": [[alarm]] name: another alarm is called \"" +
                                a.name + "\" already");
        }
    }
}

}  // namespace calvendra::service::alarms
