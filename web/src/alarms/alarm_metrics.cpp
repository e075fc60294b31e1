/*
 * Publishes the alarm engine's state as metrics through one callback handed to the registry.
 * Registration reads no alarm; the callback takes a snapshot when it runs and turns each alarm
 * into one sample in each of three gauges. Skipped commands are a single counter for the whole
 * engine.
 */
#include "alarms/alarm_metrics.h"

namespace calvendra::alarms {

web::MetricsRegistry::Registration register_alarm_metrics(web::MetricsRegistry &registry,
                                                          const AlarmEngine &engine) {
    // The engine is captured by reference, so it must stay alive for as long as the callback can
    // run.
    return registry.add([&engine](std::vector<web::MetricFamily> &out) {
        // An engine that is empty adds no family at all, not even the skipped counter.
        if (engine.empty()) {
            return;
        }
        web::MetricFamily active{"calvendra_alarm_active",
                                 "Whether the alarm is raised (1) or clear (0).",
                                 web::MetricType::gauge,
                                 {}};
        web::MetricFamily value{"calvendra_alarm_value",
                                "The alarm's value: °C for max and region, K/min for rise.",
                                web::MetricType::gauge,
                                {}};
        web::MetricFamily threshold{"calvendra_alarm_threshold",
                                    "The alarm's threshold, in the unit of its value.",
                                    web::MetricType::gauge,
                                    {}};
        // One snapshot feeds all three gauges, so an alarm's state, value and threshold come from
        // the same AlarmState.
        for (const AlarmState &s : engine.snapshot()) {
            // Identical labels in the three gauges let a query match a value with its threshold.
            const std::vector<std::pair<std::string, std::string>> labels = {
                {"alarm", s.name}, {"kind", kind_name(s.kind)}};
            active.samples.push_back({labels, s.active ? 1.0 : 0.0});
            value.samples.push_back({labels, s.value});
            threshold.samples.push_back({labels, s.threshold});
        }
        // The families are moved out only after the loop has filled them.
        out.push_back(std::move(active));
        out.push_back(std::move(value));
        out.push_back(std::move(threshold));
        out.push_back({"calvendra_alarm_commands_skipped_total",
                       "Alarm commands not run: too many running, or they could not start.",
                       web::MetricType::counter,
                       {{{}, static_cast<double>(engine.commands().skipped())}}});
    });
}

}  // namespace calvendra::alarms
