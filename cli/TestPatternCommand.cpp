#include <iostream>

#include "Commands.hpp"

namespace kelvara::cli {

// Not built yet: the subcommand exists so the command line is complete.
void addTestPattern(CLI::App& app, Runner& run) {
    auto* command = app.add_subcommand("test-pattern", "(not available in this build yet)");
    command->allow_extras();
    command->callback([&run] {
        run = [] {
            std::cerr << "kelvara-cli: test-pattern is not available in this build yet\n";
            return 1;
        };
    });
}

}  // namespace kelvara::cli
