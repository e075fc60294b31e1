/*
 * Exports the alarms as metric families. register_alarm_metrics() adds a callback to the registry;
 * each time it runs, it takes one snapshot of the engine and turns every alarm into a sample in
 * three gauge families, followed by one counter for the whole engine.
 */
#include "alarms/alarm_metrics.h"

namespace calvendra::service::alarms {

core::MetricsRegistry::Registration register_alarm_metrics(core::MetricsRegistry &registry,
                                                           const AlarmEngine &engine) {
    // The lambda keeps a reference to the engine, so the returned registration must end before the
    // engine does.
    return registry.add([&engine](std::vector<core::MetricFamily> &out) {
        // Without alarms no family appears at all, the counter included.
        if (engine.empty()) {
            return;
        }
        core::MetricFamily active{"calvendra_alarm_active",
                                  "Whether the alarm is raised (1) or clear (0).",
                                  core::MetricType::gauge,
                                  {}};
        core::MetricFamily value{"calvendra_alarm_value",
                                 "The alarm's value: °C for max and region, K/min for rise.",
                                 core::MetricType::gauge,
                                 {}};
        core::MetricFamily threshold{"calvendra_alarm_threshold",
                                     "The alarm's threshold, in the unit of its value.",
                                     core::MetricType::gauge,
                                     {}};
        // One snapshot feeds all three gauges, so an alarm's samples come from the same copy;
        // before the first frame its value is NaN.
        for (const AlarmState &s : engine.snapshot()) {
            const std::vector<std::pair<std::string, std::string>> labels = {
                {"alarm", s.name}, {"kind", kind_name(s.kind)}};
            active.samples.push_back({labels, s.active ? 1.0 : 0.0});
            value.samples.push_back({labels, s.value});
            threshold.samples.push_back({labels, s.threshold});
        }
        out.push_back(std::move(active));
        out.push_back(std::move(value));
        out.push_back(std::move(threshold));
        out.push_back({"calvendra_alarm_commands_skipped_total",
                       "Alarm commands not run: too many running, or they could not start.",
                       core::MetricType::counter,
                       {{{}, static_cast<double>(engine.commands().skipped())}}});
    });
}

}  // namespace calvendra::service::alarms
