// The page's files, compiled into the binary.
#pragma once

#include <cstddef>
#include <string>

namespace calvendra::service::http {

struct WebAsset {
    const char *path;  // request path, "/name"
    const char *content_type;
    const unsigned char *data;
    std::size_t size;
};

// The embedded file served at a decoded request path ("/" is the page), or null.
const WebAsset *find_web_asset(const std::string &path);

}  // namespace calvendra::service::http
