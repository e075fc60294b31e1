// Strict decoding of a request path before it is looked up. The server serves
// only embedded files, so this is about refusing nonsense cleanly, not about
// guarding a directory.
#pragma once

#include <optional>
#include <string>

namespace calvendra::service::http {

// The percent-decoded path of a request target (query dropped), or nothing
// when it is malformed: not starting with '/', a bad or NUL escape, or a
// control character.
std::optional<std::string> decode_request_path(const std::string &target);

// Percent-decodes `text`; nothing on a bad or NUL escape or a control character.
std::optional<std::string> percent_decode(const std::string &text);

}  // namespace calvendra::service::http
