// The alarms on /metrics: whether each is active, its value and threshold,
// and the commands that could not be run.
#pragma once

#include "alarms/alarm_engine.h"
#include "metrics.h"

namespace calvendra::alarms {

[[nodiscard]] web::MetricsRegistry::Registration register_alarm_metrics(
    web::MetricsRegistry &registry, const AlarmEngine &engine);

}  // namespace calvendra::alarms
