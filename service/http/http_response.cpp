/*
 * Builds libmicrohttpd responses and hands them over for sending. The error functions narrow down
 * to one: queue_error looks up a standard text and passes it to queue_error_message, which adds
 * the headers that depend on the status. That function and queue_body both take the common headers
 * and finish in queue, which gives up the response, so a response must be complete before it gets
 * there.
 */
#include "http/http_response.h"

#include <cstring>

namespace calvendra::service::http {
namespace {

constexpr const char kAllowed[] = "GET, HEAD";

// Statuses not listed get the bare "error", so a caller with another status, such as 403, does
// better to pass its own text to queue_error_message.
const char *reason_text(unsigned status) {
    switch (status) {
        case MHD_HTTP_BAD_REQUEST:
            return "400 Bad Request\n";
        case MHD_HTTP_NOT_FOUND:
            return "404 Not Found\n";
        case MHD_HTTP_METHOD_NOT_ALLOWED:
            return "405 Method Not Allowed\n";
        case MHD_HTTP_CONTENT_TOO_LARGE:
            return "413 Payload Too Large\n";
        case MHD_HTTP_URI_TOO_LONG:
            return "414 URI Too Long\n";
        case MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE:
            return "431 Request Header Fields Too Large\n";
        case MHD_HTTP_UNAUTHORIZED:
            return "401 Unauthorized\n";
        case MHD_HTTP_SERVICE_UNAVAILABLE:
            return "503 Service Unavailable\n";
        default:
            return "error\n";
    }
}

}  // namespace

void add_common_headers(MHD_Response *response, const char *content_type) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

// A queued response is kept alive by the library's own reference, so ours is dropped at once, also
// when queueing failed. The caller must not touch the response afterwards.
int queue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    const int result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

int queue_error(MHD_Connection *connection, unsigned status) {
    const char *text = reason_text(status);
    return queue_error_message(connection, status, text);
}

int queue_error_message(MHD_Connection *connection, unsigned status, const std::string &message) {
    // The message is often a temporary of the caller, gone before the bytes are sent, hence the
    // copy.
    MHD_Response *response = MHD_create_response_from_buffer(
        message.size(), const_cast<char *>(message.data()), MHD_RESPMEM_MUST_COPY);
    add_common_headers(response, "text/plain; charset=utf-8");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
    }
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "5");
    }
    // An error ends the connection: whatever the client sends next is suspect.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return queue(connection, status, response);
}

int queue_body(MHD_Connection *connection, const void *body, std::size_t size,
               const char *content_type, bool head) {
    // A HEAD request gets a response with an empty body; otherwise the bytes are copied, so the
    // caller may free them on return.
    MHD_Response *response = MHD_create_response_from_buffer(
        head ? 0 : size, const_cast<void *>(body), MHD_RESPMEM_MUST_COPY);
    add_common_headers(response, content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

}  // namespace calvendra::service::http
