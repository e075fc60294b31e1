// One frame's temperatures as JSON and CSV for programs (/frame.json,
// /frame.csv), with its sequence number, time, ambient temperature and the
// frame's minimum, maximum and mean. Temperatures in degrees Celsius, 24 rows
// of 32 in the sensor's orientation: row 0 first, column 0 first in a row
// (pixel number = row * 32 + column).
#pragma once

#include <string>

#include "core/frame_hub.h"
#include "core/frame_summary.h"

namespace calvendra::service::http {

// {"seq":..,"subpage":..,"time":"2026-01-02T03:04:05.678Z","time_unix_ms":..,
//  "ambient_c":..,"min_c":..,"max_c":..,"mean_c":..,"rows":24,"columns":32,
//  "temperatures_c":[[row 0: 32 values],...]}; a non-finite value is null.
// "cleaned" says whether they are the cleaned picture or, with `raw`, the
// library's own temperatures.
std::string frame_json(const core::ThermalFrame &frame, bool raw);

// Two '#' comment lines (what the numbers are; seq, time, ambient, min, max,
// mean), then 24 lines of 32 comma-separated values as calvendra-tool exports them.
std::string frame_csv_document(const core::ThermalFrame &frame, bool raw);

}  // namespace calvendra::service::http
