// The [http] table's hardening and access-control keys, and their mistakes
// named with file and line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "config/command_line.h"
#include "http/server_options.h"
#include "service_config.h"

namespace calvendra::service::http {
namespace {

constexpr const char kHash[] =
    "$6$rounds=5000$kq.EV8hueeL7f0c9$fUiMRmHISqmY/ZDZpOgvG8LUWM8DJmf6F0Z22/"
    ".8w9mMPmhIEgMez2ihuRfFiBm3hw/3kVaGSTeUaLazYZyLv0";

// Loads `text` as the configuration file; the message of the error, if any.
std::string load(const std::string &text, ServerOptions *out = nullptr) {
    char name[] = "/tmp/calvendra-http-XXXXXX.toml";
    const int fd = mkstemps(name, 5);
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(name) << text;
    config::CommandLine line;
    line.config_file = name;
    std::string error;
    try {
        const auto settings = service::load_service_settings(line);
        if (out != nullptr) {
            *out = settings.get<ServerOptions>();
        }
    } catch (const config::Error &e) {
        error = e.what();
        // The file's name first, so the line number is checked by the caller.
        error = error.substr(std::string(name).size());
    }
    std::remove(name);
    return error;
}

TEST(HttpTable, ReadsLimitsAndAccessControl) {
    ServerOptions options;
    const std::string error = load(std::string("[http]\nper_address_limit = 3\nheader_timeout = 2\n"
                                               "[http.auth]\ntoken = \"0123456789abcdef0\"\n"
                                               "user = \"viewer\"\npassword_hash = \"") +
                                       kHash + "\"\n",
                                   &options);
    ASSERT_EQ(error, "");
    EXPECT_EQ(options.per_address_limit, 3);
    EXPECT_EQ(options.header_timeout_seconds, 2);
    EXPECT_EQ(options.auth.bearer_token, "0123456789abcdef0");
    EXPECT_EQ(options.auth.basic_user, "viewer");
    EXPECT_EQ(options.auth.password_hash, kHash);
    ServerOptions defaults;
    ASSERT_EQ(load("[http]\n", &defaults), "");
    EXPECT_FALSE(defaults.auth.enabled());
    EXPECT_EQ(defaults.per_address_limit, 8);
}

TEST(HttpTable, MistakesAreNamedWithTheirLine) {
    const struct {
        const char *text;
        const char *says;
    } cases[] = {
        {"[http]\nper_address_limit = 0\n", ":2: [http] per_address_limit"},
        {"[http]\nheader_timeout = 600\n", ":2: [http] header_timeout"},
        {"[http.auth]\ntoken = \"short\"\n",
         ":2: [http] auth token: the bearer token must be at least 16"},
        {"[http.auth]\ntoken = \"0123456789 abcdef\"\n",
         ":2: [http] auth token: the bearer token must not contain spaces"},
        {"[http.auth]\nuser = \"viewer\"\npassword_hash = \"hunter2\"\n",
         ":3: [http] auth password_hash: the password hash is not one crypt(3) accepts"},
        {"[http.auth]\nuser = \"viewer\"\n", "basic auth needs both a user and a password hash"},
        {"[http.auth]\npassword = \"hunter2\"\n", ":2: [http] auth has no key password"},
    };
    for (const auto &c : cases) {
        const std::string error = load(c.text);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\ngave: " << error;
    }
}

}  // namespace
}  // namespace calvendra::service::http
