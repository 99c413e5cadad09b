/*
 * Registers the subcommands, parses the arguments and runs the action that the chosen subcommand
 * stored, whose result becomes the exit code.
 */
#include "Commands.hpp"
#include "KelvaraVersion.hpp"

namespace kelvara::cli {

int run(int argc, char** argv) {
    CLI::App app{"kelvara-cli: token usage of the coding tools (" +
                 ToolTable::rawValuesWithNames() + "), and the Kelvara meter"};
    app.set_version_flag("--version", std::string("kelvara-cli ") + version);
    app.require_subcommand(1);

    // Has to outlive the parsing: a subcommand's callback fills it by reference while parse()
    // runs, and the action itself starts afterwards.
    Runner command;
    addReport(app, command);
    addHistory(app, command);
    addWatch(app, command);
    addTestPattern(app, command);
    addFlash(app, command);
    addStatusline(app, command);
    addBar(app, command);
    addMetrics(app, command);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here with code 0; every usage error exits with 2.
        int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    return command ? command() : 2;
}

}  // namespace kelvara::cli
