// The alarms on /metrics: whether each is active, its value and threshold,
// and the commands that could not be run.
#pragma once

#include "alarms/alarm_engine.h"
#include "core/metrics.h"

namespace calvendra::service::alarms {

[[nodiscard]] core::MetricsRegistry::Registration register_alarm_metrics(
    core::MetricsRegistry &registry, const AlarmEngine &engine);

}  // namespace calvendra::service::alarms
