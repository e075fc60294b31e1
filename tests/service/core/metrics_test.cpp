// The metrics registry and the exposition text it writes.
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace calvendra::service::core {
namespace {

// A raw newline in a help text or label value would split its line, so both escape newlines and
// backslashes, and label values escape quotes too. The two samples of the first family share one
// HELP and TYPE pair, and the sample without labels gets no braces.
TEST(Metrics, ExpositionEscapesHelpAndLabelValues) {
    const std::vector<MetricFamily> families = {
        {"calvendra_test_total",
         "Counts \\ things\nover lines.",
         MetricType::counter,
         {{{{"name", "a \"quoted\" \\ value\n"}, {"kind", "x"}}, 3}, {{}, 1.5}}},
        {"calvendra_test_celsius",
         "Odd values.",
         MetricType::gauge,
         {{{{"v", "nan"}}, NAN}, {{{"v", "inf"}}, INFINITY}, {{{"v", "-inf"}}, -INFINITY}}},
    };
    EXPECT_EQ(exposition(families),
              "# HELP calvendra_test_total Counts \\\\ things\\nover lines.\n"
              "# TYPE calvendra_test_total counter\n"
              "calvendra_test_total{name=\"a \\\"quoted\\\" \\\\ value\\n\",kind=\"x\"} 3\n"
              "calvendra_test_total 1.5\n"
              "# HELP calvendra_test_celsius Odd values.\n"
              "# TYPE calvendra_test_celsius gauge\n"
              "calvendra_test_celsius{v=\"nan\"} NaN\n"
              "calvendra_test_celsius{v=\"inf\"} +Inf\n"
              "calvendra_test_celsius{v=\"-inf\"} -Inf\n");
}

// A bad family is dropped alone: its neighbours from the same callback still come out. The first
// callback has five bad ones (a counter without _total, a name that starts with a digit, a label
// with a dash, a label that starts with two underscores, a repeated label), and the second repeats
// good_seconds, which makes six.
TEST(Metrics, BadOrRepeatedFamiliesAreLeftOutAndNamed) {
    MetricsRegistry registry;
    // The returned registration has to be kept in a variable, since the callback is dropped when
    // it is destroyed.
    auto first = registry.add([](std::vector<MetricFamily> &out) {
        out.push_back({"good_seconds", "fine", MetricType::gauge, {{{}, 1}}});
        out.push_back({"no_suffix", "a counter without _total", MetricType::counter, {{{}, 1}}});
        out.push_back({"9starts_with_a_digit", "bad name", MetricType::gauge, {{{}, 1}}});
        out.push_back({"bad_label", "", MetricType::gauge, {{{{"a-b", "x"}}, 1}}});
        out.push_back({"reserved_label", "", MetricType::gauge, {{{{"__name", "x"}}, 1}}});
        out.push_back({"twice_label", "", MetricType::gauge, {{{{"a", "x"}, {"a", "y"}}, 1}}});
    });
    auto second = registry.add([](std::vector<MetricFamily> &out) {
        out.push_back({"good_seconds", "again", MetricType::gauge, {{{}, 2}}});
        out.push_back({"other_total", "fine", MetricType::counter, {{{}, 2}}});
    });
    std::vector<std::string> rejected;
    const auto families = registry.collect(&rejected);
    ASSERT_EQ(families.size(), 2u);
    EXPECT_EQ(families[0].name, "good_seconds");
    // The family registered first wins: the value is 1, not the 2 of the later callback.
    EXPECT_EQ(families[0].samples[0].value, 1);
    EXPECT_EQ(families[1].name, "other_total");
    ASSERT_EQ(rejected.size(), 6u);
    EXPECT_NE(rejected[0].find("no_suffix"), std::string::npos);
    EXPECT_NE(rejected[5].find("registered twice"), std::string::npos);
}

TEST(Metrics, ARegistrationEndsWithItsOwner) {
    MetricsRegistry registry;
    int calls = 0;
    {
        auto registration = registry.add([&](std::vector<MetricFamily> &out) {
            ++calls;
            out.push_back({"live", "", MetricType::gauge, {{{}, 1}}});
        });
        // Moving hands the registration over without ending it or doubling it, so the collect
        // below still finds one family. Both objects are destroyed at the end of this block.
        MetricsRegistry::Registration moved = std::move(registration);
        EXPECT_EQ(registry.collect().size(), 1u);
    }
    EXPECT_TRUE(registry.collect().empty());
    // The second collect must not have called the callback: an empty result alone would not show
    // that.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace calvendra::service::core
