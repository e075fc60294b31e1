// The one JSON string escaper every hand-built JSON text uses.
#include "core/json_string.h"

#include <gtest/gtest.h>

namespace calvendra::service::core {
namespace {

TEST(JsonQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain name", "\"plain name\""},
        {"a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\""},
        {std::string("nul\0tab\tnl\n\x1f", 12), "\"nul\\u0000tab\\u0009nl\\u000a\\u001f\""},
        {"\x7f and \xc3\xa9 pass", "\"\x7f and \xc3\xa9 pass\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_quoted(c.text), c.json) << c.text;
    }
}

}  // namespace
}  // namespace calvendra::service::core
