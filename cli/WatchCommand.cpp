#include <iostream>

#include "Commands.hpp"

namespace kelvara::cli {

// Not built yet: the subcommand exists so the command line is complete.
void addWatch(CLI::App& app, Runner& run) {
    auto* command = app.add_subcommand("watch", "(not available in this build yet)");
    command->allow_extras();
    command->callback([&run] {
        run = [] {
            std::cerr << "kelvara-cli: watch is not available in this build yet\n";
            return 1;
        };
    });
}

}  // namespace kelvara::cli
