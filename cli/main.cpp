#include <iostream>

#include "Allocator.hpp"
#include "Commands.hpp"
#include "KelvaraVersion.hpp"

int main(int argc, char** argv) {
    kelvara::tuneAllocator();
    CLI::App app{"kelvara-cli: token usage of the coding tools (" +
                 kelvara::ToolTable::rawValuesWithNames() + "), and the Kelvara meter"};
    app.set_version_flag("--version", std::string("kelvara-cli ") + kelvara::version);
    app.require_subcommand(1);

    kelvara::cli::Runner run;
    kelvara::cli::addReport(app, run);
    kelvara::cli::addHistory(app, run);
    kelvara::cli::addWatch(app, run);
    kelvara::cli::addTestPattern(app, run);
    kelvara::cli::addFlash(app, run);
    kelvara::cli::addStatusline(app, run);
    kelvara::cli::addBar(app, run);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here with code 0; every usage error exits with 2.
        int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    return run ? run() : 2;
}
