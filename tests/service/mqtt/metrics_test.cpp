/*
 * Fills one PublisherStats by hand, turns it into metric families and checks that each family
 * passes the registry's rules and carries the right figure.
 */
#include <gtest/gtest.h>

#include "mqtt/mqtt_publisher.h"

namespace calvendra::service::mqtt {
namespace {

// The families must pass the registry's checks (names, counters ending in
// _total), or /metrics leaves them out.
TEST(MqttMetrics, FamiliesAreValidAndCarryTheFigures) {
    PublisherStats stats;
    // The figures all differ, so two fields swapped in add_metric_families would show.
    stats.link.connected = true;
    stats.link.connections = 3;
    stats.link.failures = 7;
    stats.link.published = 1234;
    stats.states_sent = 99;
    stats.messages_dropped = 5;
    std::vector<core::MetricFamily> families;
    add_metric_families(stats, families);
    std::map<std::string, double> values;
    for (const auto &f : families) {
        std::string why;
        EXPECT_TRUE(core::valid_family(f, why)) << f.name << ": " << why;
        ASSERT_EQ(f.samples.size(), 1u) << f.name;
        values[f.name] = f.samples[0].value;
    }
    // A family that is absent reads as 0 here, since operator[] adds a zero for a missing name,
    // and 0 matches no expected figure.
    EXPECT_EQ(values["calvendra_mqtt_connected"], 1);
    EXPECT_EQ(values["calvendra_mqtt_connections_total"], 3);
    EXPECT_EQ(values["calvendra_mqtt_connection_failures_total"], 7);
    EXPECT_EQ(values["calvendra_mqtt_messages_published_total"], 1234);
    EXPECT_EQ(values["calvendra_mqtt_state_messages_total"], 99);
    EXPECT_EQ(values["calvendra_mqtt_messages_replaced_total"], 5);
}

}  // namespace
}  // namespace calvendra::service::mqtt
