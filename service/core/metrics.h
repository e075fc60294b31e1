// Metrics in the Prometheus text exposition format, gathered at scrape time
// from collectors that components register: the sensor loop and the HTTP
// server here, and MQTT, alarms or the recorder with their own families,
// without touching the /metrics endpoint.
//
//   auto registration = registry.add([&](std::vector<MetricFamily> &out) {
//       out.push_back(MetricFamily{"calvendra_mqtt_messages_total",
//                                  "MQTT messages published.", MetricType::counter,
//                                  {{{}, double(sent)}}});
//   });
//
// Names follow Prometheus' conventions: base units in the name (_celsius,
// _seconds, _bytes), counters end in _total.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace calvendra::service::core {

enum class MetricType { counter, gauge };

struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels;  // name, value
    double value = 0;
};

struct MetricFamily {
    std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*; a counter's ends in _total
    std::string help;  // one line
    MetricType type = MetricType::gauge;
    std::vector<MetricSample> samples;
};

// Whether a family can be written as it is: valid metric and label names, a
// counter's name ending in _total, no label named twice in a sample. `why`
// says what is wrong.
bool valid_family(const MetricFamily &family, std::string &why);

// The families as exposition text (format version 0.0.4).
std::string exposition(const std::vector<MetricFamily> &families);

class MetricsRegistry {
  public:
    // Appends the collector's families; called on the scraping thread, so it
    // must only read state that is safe to read from another thread.
    using Collector = std::function<void(std::vector<MetricFamily> &out)>;

    // Keeps a collector registered while it lives; move-only.
    class Registration {
      public:
        Registration() = default;
        ~Registration();
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        void reset();

      private:
        friend class MetricsRegistry;
        Registration(MetricsRegistry *registry, std::uint64_t id) : registry_(registry), id_(id) {}
        MetricsRegistry *registry_ = nullptr;
        std::uint64_t id_ = 0;
    };

    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry &) = delete;
    MetricsRegistry &operator=(const MetricsRegistry &) = delete;

    [[nodiscard]] Registration add(Collector collector);

    // Every collector's families in registration order. A family that is not
    // valid, or whose name an earlier one took, is left out and named in
    // `rejected` (one line each) instead of spoiling the whole scrape.
    std::vector<MetricFamily> collect(std::vector<std::string> *rejected = nullptr) const;
    // collect() as exposition text.
    std::string scrape() const;

  private:
    void remove(std::uint64_t id);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, Collector>> collectors_;
    std::uint64_t next_id_ = 1;
};

}  // namespace calvendra::service::core
