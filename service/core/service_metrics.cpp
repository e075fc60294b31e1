/*
 * Turns the sensor loop's counters and the hub's latest frame into metric families each time the
 * registered callback runs. The sensor's figures come first and unconditionally, the frame's after
 * them and only as far as they exist, so the output gets shorter rather than carrying made-up
 * values. The callback keeps a reference to the hub, which must therefore outlive it.
 */
#include "core/service_metrics.h"

#include <cmath>

#include "core/frame_summary.h"

namespace calvendra::service::core {
namespace {

MetricFamily single(const char *name, const char *help, MetricType type, double value) {
    return MetricFamily{name, help, type, {MetricSample{{}, value}}};
}

}  // namespace

MetricsRegistry::Registration register_sensor_metrics(MetricsRegistry &registry,
                                                      std::function<SensorStats()> stats,
                                                      const FrameHub &hub) {
    return registry.add([stats = std::move(stats), &hub](std::vector<MetricFamily> &out) {
        // Calling an empty function would throw, so default stats take its place: zero counters
        // and a sensor not ready.
        const SensorStats s = stats ? stats() : SensorStats();
        const auto c = MetricType::counter;
        const auto g = MetricType::gauge;
        out.push_back(single("calvendra_sensor_subpages_total",
                             "Sub-pages read from the sensor and published.", c,
                             static_cast<double>(s.frames)));
        out.push_back(single("calvendra_sensor_subpages_invalid_total",
                             "Sub-page reads whose pixel data the library found invalid.", c,
                             static_cast<double>(s.invalid)));
        // Failures include the invalid reads, which have their own metric, so those are taken off:
        // 5 failures with 2 invalid give 3. The two counts are loaded one after the other while
        // the sensor thread runs, so invalid can be ahead; the cap then gives 0 instead of an
        // unsigned wrap to a huge number.
        out.push_back(single("calvendra_sensor_failures_total",
                             "Sensor set-ups and sub-page transfers that failed.", c,
                             static_cast<double>(s.failures - std::min(s.failures, s.invalid))));
        out.push_back(single("calvendra_sensor_stalls_total",
                             "Times the sensor raised no data-ready for a second.", c,
                             static_cast<double>(s.stalls)));
        out.push_back(single("calvendra_sensor_ready", "1 once the sensor is set up, else 0.", g,
                             s.ready ? 1 : 0));
        out.push_back(single("calvendra_sensor_frames_per_second",
                             "Sub-pages published over the last whole second.", g,
                             s.frames_per_second));
        const auto frame = hub.latest();
        // Without a frame the temperatures are left out, since a 0 would read as a real
        // measurement.
        if (!frame) {
            return;
        }
        out.push_back(single("calvendra_sensor_ambient_celsius",
                             "The sensor's own temperature at the latest sub-page.", g,
                             frame->ambient));
        // A frame without one finite pixel has no figures to show.
        const auto summary = summarise(frame->to.data());
        if (!summary) {
            return;
        }
        out.push_back(single("calvendra_frame_min_celsius",
                             "Lowest pixel temperature of the latest frame.", g, summary->min_c));
        out.push_back(single("calvendra_frame_max_celsius",
                             "Highest pixel temperature of the latest frame.", g, summary->max_c));
        out.push_back(single("calvendra_frame_mean_celsius",
                             "Mean pixel temperature of the latest frame.", g, summary->mean_c));
    });
}

}  // namespace calvendra::service::core
