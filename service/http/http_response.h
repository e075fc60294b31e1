// Building and queueing libmicrohttpd answers: the headers every answer
// carries, and the plain-text error answers (which close their connection).
#pragma once

#include <microhttpd.h>

#include <string>

namespace calvendra::service::http {

// Content type plus the security headers every answer carries.
void add_common_headers(MHD_Response *response, const char *content_type);
// Queues `response` and releases it; MHD_YES or MHD_NO.
int queue(MHD_Connection *connection, unsigned status, MHD_Response *response);
// The status line's text as the body, e.g. "404 Not Found".
int queue_error(MHD_Connection *connection, unsigned status);
// `message` (one line) as the body of an error answer.
int queue_error_message(MHD_Connection *connection, unsigned status, const std::string &message);
// `body` copied into an answer of `content_type`, not to be cached.
int queue_body(MHD_Connection *connection, const void *body, std::size_t size,
               const char *content_type, bool head);

}  // namespace calvendra::service::http
