/*
 * Checks the decoding of request targets and the lookup of embedded web files, each on its own.
 * Decoding drops the query and undoes percent escapes but leaves .. segments in place, and it
 * refuses broken escapes and encoded NUL or CR LF bytes. The lookup matches whole paths exactly,
 * including case and slashes, so a path with .. in it finds no file.
 */
#include "http/request_path.h"

#include <gtest/gtest.h>

#include "http/web_assets.h"

namespace calvendra::service::http {
namespace {

struct PathCase {
    const char *target;
    const char *decoded;  // null: refused
};

TEST(RequestPath, DecodesStrictly) {
    const PathCase cases[] = {
        {"/", "/"},
        {"/app.js?v=3", "/app.js"},
        {"/%61pp.js", "/app.js"},
        {"/%2e%2e/%2E%2E/etc/passwd", "/../../etc/passwd"},
        {"/..%2fetc%2fpasswd", "/../etc/passwd"},
        {"/a%20b", "/a b"},
        {"", nullptr},
        {"index.html", nullptr},
        {"*", nullptr},
        {"http://127.0.0.1/", nullptr},
        {"/index.html%00.js", nullptr},
        {"/%0d%0aSet-Cookie:x", nullptr},
        {"/%zz", nullptr},
        {"/%4", nullptr},
        {"/%", nullptr},
    };
    for (const PathCase &c : cases) {
        const auto decoded = decode_request_path(c.target);
        if (c.decoded == nullptr) {
            EXPECT_FALSE(decoded) << c.target << " gave " << decoded.value_or("");
        } else {
            // Must end the test on a refusal, because the next line dereferences the optional.
            ASSERT_TRUE(decoded) << c.target;
            EXPECT_EQ(*decoded, c.decoded) << c.target;
        }
    }
}

TEST(WebAssets, OnlyTheEmbeddedFilesExist) {
    for (const char *path : {"/", "/index.html", "/app.js", "/false_colour.js", "/style.css"}) {
        const WebAsset *asset = find_web_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_GT(asset->size, 100u) << path;
    }
    // Dereferenced without a check because the ASSERT_NE above has already ended the test if "/"
    // was not found.
    EXPECT_STREQ(find_web_asset("/")->content_type, "text/html; charset=utf-8");
    for (const char *path : {"/../web/static/app.js", "/static/app.js", "/APP.JS", "/app.js/",
                             "//app.js", "/etc/passwd", "/CMakeLists.txt"}) {
        EXPECT_EQ(find_web_asset(path), nullptr) << path;
    }
}

}  // namespace
}  // namespace calvendra::service::http
