/*
 * Tests how the web server's command line turns into options, and which addresses count as
 * loopback. The parse helper stands in for main: it builds the argument array and passes on the
 * parser's optional result, empty on refusal, together with the error text.
 */
#include "server_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace calvendra::web {
namespace {

std::optional<ServerOptions> parse(std::vector<const char *> args, std::string &error) {
    // Argument 0 is the program name, as in main. The array has no null pointer after its last
    // entry, so argc alone marks the end.
    args.insert(args.begin(), "calvendra-web");
    return parse_server_options(static_cast<int>(args.size()), args.data(), error);
}

TEST(ServerOptions, DefaultsToLoopback) {
    std::string error;
    const auto options = parse({}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->address, "127.0.0.1");
    EXPECT_TRUE(is_loopback_address(options->address));
}

TEST(ServerOptions, AcceptsExplicitSettings) {
    std::string error;
    const auto options = parse({"--listen", "::", "--port", "0", "--max-clients", "3"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->address, "::");
    // Port 0 is accepted, and so is an IPv6 address.
    EXPECT_EQ(options->port, 0);
    EXPECT_EQ(options->max_clients, 3);
}

TEST(ServerOptions, RefusesBadInput) {
    // Covers a missing value, numbers just outside their range (65536, 257), trailing characters
    // and an unknown option. Each refusal must also leave a message.
    const std::vector<std::vector<const char *>> cases = {
        {"--port"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--max-clients", "0"},
        {"--max-clients", "257"},
        {"--listen", "localhost"},  // names would need a resolver: numeric only
        {"--listen", "300.1.1.1"},
        {"--verbose"},
    };
    for (const auto &args : cases) {
        std::string error;
        EXPECT_FALSE(parse(args, error)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(error.empty());
    }
}

TEST(ServerOptions, TellsLoopbackFromNetworkAddresses) {
    for (const char *address : {"127.0.0.1", "127.1.2.3", "::1"}) {
        EXPECT_TRUE(is_loopback_address(address)) << address;
    }
    for (const char *address : {"0.0.0.0", "::", "192.168.1.10", "128.0.0.1"}) {
        EXPECT_FALSE(is_loopback_address(address)) << address;
    }
}

}  // namespace
}  // namespace calvendra::web
