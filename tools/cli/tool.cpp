/*
 * Builds the command line from the registered subcommands, parses it and runs the chosen one,
 * whose result becomes the exit status.
 */
#include "tool.h"

#include <CLI/CLI.hpp>

#include <vector>

#include "cli/command_common.h"

namespace calvendra::tools {

int run_tool(int argc, const char *const *argv) {
    CLI::App app{
        "Calvendra companion tool: record the thermal sensor, check recordings, "
        "export frames and check the board"};
    app.name("calvendra-tool");
    app.require_subcommand(1);
    const std::vector<Command> commands = {add_capture_command(app), add_export_command(app),
                                           add_info_command(app), add_doctor_command(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for help also arrives as a ParseError; app.exit() prints the text and returns
        // 0 for it. Real errors become kExitUsage in place of CLI11's own codes.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    for (const Command &command : commands) {
        if (command.parser->parsed()) {
            return command.run();
        }
    }
    return kExitUsage;
}

}  // namespace calvendra::tools
