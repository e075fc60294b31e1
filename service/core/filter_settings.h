// The [filter] table: how the service cleans its pictures (temporal noise
// reduction, motion-aware full frames). Raw temperatures stay available.
#pragma once

#include "config/table.h"
#include "denoise/frame_filter.h"

namespace calvendra::service::core {

void read_filter_table(config::Table &table, denoise::FilterSettings &settings);

}  // namespace calvendra::service::core
