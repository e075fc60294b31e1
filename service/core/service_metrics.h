// The sensor's and the frames' metrics: sub-pages read, invalid and failed,
// stalls, rate, ambient temperature and the latest frame's minimum, maximum
// and mean.
#pragma once

#include <functional>

#include "core/frame_hub.h"
#include "core/metrics.h"
#include "core/sensor_loop.h"

namespace calvendra::service::core {

[[nodiscard]] MetricsRegistry::Registration register_sensor_metrics(
    MetricsRegistry &registry, std::function<SensorStats()> stats, const FrameHub &hub);

}  // namespace calvendra::service::core
