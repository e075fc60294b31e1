// JSON string literals for the hand-built JSON texts (alarm states, runtime
// controls, the recorder's index), so every one escapes the same way.
#pragma once

#include <string>

namespace calvendra::service::core {

// `text` as a JSON string, quotes included: '"' and '\' backslashed,
// control characters as \u00XX, every other byte as it is.
std::string json_quoted(const std::string &text);

}  // namespace calvendra::service::core
