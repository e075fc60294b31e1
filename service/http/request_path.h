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

// A piece of the client's input for an error message: in quotes, at most
// kShownBytes of it (then "..."), bytes outside printable ASCII, quotes and
// backslashes as \xNN, so that an answer never repeats a long or odd input.
constexpr std::size_t kShownBytes = 40;
std::string quoted_input(const std::string &input);

// Percent-decodes `text`; nothing on a bad or NUL escape or a control character.
std::optional<std::string> percent_decode(const std::string &text);

}  // namespace calvendra::service::http
