// Checks of a request's framing that the HTTP library leaves to its user:
// how long the whole target is, and whether the body's length is told in
// one way only. A request that two parsers could read differently (a proxy
// in front, this server) is refused rather than guessed at.
#pragma once

#include <cstddef>
#include <string>

struct MHD_Connection;

namespace calvendra::service::http {

// The bytes of the request target as sent: the path and its whole query.
std::size_t request_target_bytes(MHD_Connection *connection, const std::string &path);

// 0 when the body's framing is plain; 400 for a Content-Length given twice
// with different values or beside a Transfer-Encoding; 413 for any
// Transfer-Encoding (no resource takes a body, and its size is not known
// before it is read).
unsigned body_framing_error(MHD_Connection *connection);

}  // namespace calvendra::service::http
