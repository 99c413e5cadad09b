#include <iostream>

#include "Commands.hpp"

namespace kelvara::cli {

// Not built yet: the subcommand exists so the command line is complete.
void addReport(CLI::App& app, Runner& run) {
    auto* command = app.add_subcommand("report", "(not available in this build yet)");
    command->allow_extras();
    command->callback([&run] {
        run = [] {
            std::cerr << "kelvara-cli: report is not available in this build yet\n";
            return 1;
        };
    });
}

}  // namespace kelvara::cli
