/*
 * Walks the query arguments and headers that libmicrohttpd has parsed, using one callback for
 * each, to add up the target's length and to find contradictory body lengths.
 */
#include "http/request_checks.h"

#include <microhttpd.h>
#include <strings.h>

#include <cstring>

namespace calvendra::service::http {
namespace {

// For "/stream.mjpg?fps=5&raw" the path gives 12, "?fps=5" adds 6 and "&raw" adds 4, 22 in all.
MHD_Result add_argument_bytes(void *total, MHD_ValueKind, const char *key, const char *value) {
    // '?' or '&', the name, and '=' with the value.
    *static_cast<std::size_t *>(total) +=
        1 + std::strlen(key) + (value != nullptr ? 1 + std::strlen(value) : 0);
    // MHD_YES asks the library to go on with the next argument.
    return MHD_YES;
}

struct Framing {
    int lengths = 0;
    bool lengths_differ = false;
    std::string length;
    bool transfer_encoding = false;
};

MHD_Result note_framing(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto &framing = *static_cast<Framing *>(cls);
    const std::string text = value != nullptr ? value : "";
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        // Each length is compared with the one before as text, so "5" and "05" differ. The flag
        // stays set once raised, so "5", "7", "7" is still caught.
        framing.lengths_differ =
            framing.lengths_differ || (framing.lengths > 0 && text != framing.length);
        framing.length = text;
        ++framing.lengths;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        framing.transfer_encoding = true;
    }
    return MHD_YES;
}

}  // namespace

std::size_t request_target_bytes(MHD_Connection *connection, const std::string &path) {
    std::size_t total = path.size();
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &add_argument_bytes, &total);
    return total;
}

unsigned body_framing_error(MHD_Connection *connection) {
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &note_framing, &framing);
    // Tested first, because a Transfer-Encoding beside a length would otherwise get the 413 below.
    // Repeated but identical lengths pass.
    if (framing.lengths_differ || (framing.transfer_encoding && framing.lengths > 0)) {
        return MHD_HTTP_BAD_REQUEST;
    }
    return framing.transfer_encoding ? MHD_HTTP_CONTENT_TOO_LARGE : 0;
}

}  // namespace calvendra::service::http
