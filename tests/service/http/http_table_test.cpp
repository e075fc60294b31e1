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

// Spliced as it stands into a quoted TOML string, which works because it holds no quote or
// backslash. Its 5000 rounds are far below the 100000 that PasswordHashCostIsBounded expects to be
// accepted.
constexpr const char kHash[] =
    "$6$rounds=5000$kq.EV8hueeL7f0c9$fUiMRmHISqmY/ZDZpOgvG8LUWM8DJmf6F0Z22/"
    ".8w9mMPmhIEgMez2ihuRfFiBm3hw/3kVaGSTeUaLazYZyLv0";

// Loads `text` as the configuration file; the message of the error, if any.
std::string load(const std::string &text, ServerOptions *out = nullptr) {
    char name[] = "/tmp/calvendra-http-XXXXXX.toml";
    // mkstemps overwrites the XXXXXX in place, so name must be a writable array; 5 is the length
    // of the .toml suffix it leaves alone.
    const int fd = mkstemps(name, 5);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the settings are read from it.
    std::ofstream(name) << text;
    config::CommandLine line;
    line.config_file = name;
    std::string error;
    try {
        const auto settings = service::load_service_settings(line);
        // Reached only when loading succeeded, so after a config::Error the caller's options keep
        // the values they had.
        if (out != nullptr) {
            *out = settings.get<ServerOptions>();
        }
    } catch (const config::Error &e) {
        // The path differs from run to run, so it is cut off: "/tmp/calvendra-http-Ab12Cd.toml:2:
        // [http] per_address_limit" becomes ":2: [http] per_address_limit".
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
    // Ends the test on an error, since options would still hold its defaults and the checks below
    // would only add noise.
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

// Each expected text is only a piece of the message. Its number is the line of the faulty key,
// counted from 1 with the table header included, so password_hash after user gives :3:. The lone
// user is matched without a line number, its mistake being a key that is absent.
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
        // A text accepted by mistake gives an empty message, in which no expected piece is found,
        // so that fails too.
        const std::string error = load(c.text);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\ngave: " << error;
    }
}

// A hash whose every check would cost far more than the default is refused
// before anything starts, with how to make one that fits.
TEST(HttpTable, PasswordHashCostIsBounded) {
    // Cases sit on both sides of a limit: 100000 rounds pass and 100001 do not, bcrypt cost 10
    // passes and 11 does not. For yescrypt, jBT to jFT is four doublings, 64 x 16 = 1024 MiB. A
    // hash whose cost cannot be told is refused as well.
    const struct {
        const char *hash;
        const char *says;  // null: taken
    } cases[] = {
        {"$y$jAT$9f19PLAkuGeU0s/EXArqJ1$gt7gZgjW3uzU6zt7GEZ1d5F9PjMDMK9syAjiQRYwMAD", nullptr},
        {"$y$jBT$2ri/5ouXTwtZjtxl7F/Wu/$3lxEtl22/CsZuGwEzbkx2tVYEUK0OcPqOPs8mBi.a5D",
         "costs 64 MiB for every login"},
        {"$y$jFT$OzsiQe4eNmhD4XTn.fFb0.$d1Rk1kqT6kVwqeBbHV4zdQzpQz8DDAs93VIBn2e9/b9",
         "costs 1024 MiB for every login"},
        // The default cost with an extra time factor of 7 (t): eight times the work.
        {"$y$j9T/4$9f19PLAkuGeU0s/EXArqJ1$gt7gZgjW3uzU6zt7GEZ1d5F9PjMDMK9syAjiQRYwMAD",
         "costs 128 MiB"},
        {"$6$rounds=100000$CCkqTrDjSNCQbG8m$HWjaoaw1jcTXX3E2osFAR4ctb0JT0k0P7FSROZTFwYAWEXcC/"
         "kuo0aRG62Fhymx8U2/tO6xpG7LeHSvn39/iB.",
         nullptr},
        {"$6$rounds=100001$dKuwk4pMNvua0zDx$f2Yi6DUG9ESdnDNGu/NMoYdiiVMUaeYhbCQaE9ltSDn8NEzlb4f9AW3"
         "tHusLo.9KNS8H6kFpLiZ6xOyLuk2Kc.",
         "asks for 100001 rounds"},
        {"$2b$10$o9VH8YGLMuDNEp/ePgNvL.12EQrDiNa4lFbV3hotF9yhV1gKe2dI.", nullptr},
        {"$2b$11$wlmJFgLpeIWqoqTtmJJb2OC9yUNcwKEfAAeleNrURj56ANcZrmvbK", "has cost 11"},
        {"$7$CU..../....VeLLYJj02YaQwff2dsKar/$5KsNfHZYR4fQsdbMseu3PNA8ukqy7OvG1iapvrvler1",
         "cannot tell"},
    };
    for (const auto &c : cases) {
        const std::string error = load(std::string("[http.auth]\nuser = \"viewer\"\n"
                                                   "password_hash = \"") +
                                       c.hash + "\"\n");
        // Must come before the searches below, as calling find with a null pointer is undefined.
        if (c.says == nullptr) {
            EXPECT_EQ(error, "") << c.hash;
            continue;
        }
        EXPECT_NE(error.find(c.says), std::string::npos) << c.hash << "\ngave: " << error;
        EXPECT_NE(error.find(":3: [http] auth password_hash:"), std::string::npos) << error;
        EXPECT_NE(error.find("mkpasswd -m yescrypt"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace calvendra::service::http
