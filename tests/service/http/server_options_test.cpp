/*
 * Checks how command-line words become ServerOptions. parse() turns them into a CommandLine,
 * load_service_settings() turns that into typed settings, and http_settings() chains the two for
 * input that must be accepted. Refusal can come at either stage, as a missing result or as a
 * thrown config::Error, so the bad-input test runs both stages itself. The last test covers
 * is_loopback_address() on its own.
 */
#include "http/server_options.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/command_line.h"
#include "service_config.h"

namespace calvendra::service::http {
namespace {

// Takes args by value so that a program name can go in front, where argv[0] stands for main(),
// without touching the caller's list.
std::optional<config::CommandLine> parse(std::vector<const char *> args, std::string &error) {
    args.insert(args.begin(), "calvendra-web");
    return config::parse_command_line(static_cast<int>(args.size()), args.data(), error);
}

ServerOptions http_settings(std::vector<const char *> args) {
    std::string error;
    const auto line = parse(std::move(args), error);
    EXPECT_TRUE(line) << error;
    return service::load_service_settings(*line).get<ServerOptions>();
}

TEST(ServerOptions, DefaultsToLoopback) {
    const ServerOptions options = http_settings({});
    EXPECT_EQ(options.address, "127.0.0.1");
    EXPECT_TRUE(is_loopback_address(options.address));
}

TEST(ServerOptions, AcceptsExplicitSettings) {
    const ServerOptions options =
        http_settings({"--listen", "::", "--port", "0", "--max-clients", "3"});
    EXPECT_EQ(options.address, "::");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.max_clients, 3);
}

TEST(ServerOptions, RefusesBadInput) {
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
        {"--mqtt-password", "secret"},  // secrets never on the command line
    };
    for (const auto &args : cases) {
        std::string error;
        const auto line = parse(args, error);
        // A refusal by the parser leaves its message in error already; one by the settings loader
        // arrives as an exception and is copied there.
        bool refused = !line;
        if (line) {
            try {
                service::load_service_settings(*line);
            } catch (const config::Error &e) {
                refused = true;
                error = e.what();
            }
        }
        EXPECT_TRUE(refused) << args[0] << " " << (args.size() > 1 ? args[1] : "");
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
}  // namespace calvendra::service::http
