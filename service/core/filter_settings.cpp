#include "core/filter_settings.h"

namespace calvendra::service::core {

void read_filter_table(config::Table &table, denoise::FilterSettings &settings) {
    table.flag("temporal", settings.temporal);
    table.flag("motion_aware", settings.motion_aware);
    // Outside these the filter is either no filter or too slow to follow drift.
    table.number("still_gain", settings.still_gain, 0.01, 0.5);
    table.number("motion_sigmas", settings.motion_sigmas, 2.0, 10.0);
}

}  // namespace calvendra::service::core
