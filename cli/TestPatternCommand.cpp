/*
 * Registers a subcommand that asks the meter over a fresh link, blocks until the answer is in, and
 * exits 0 on success or 1 otherwise.
 */
#include <iostream>
#include <memory>

#include "Commands.hpp"
#include "DeviceOption.hpp"
#include "MeterLink.hpp"

namespace kelvara::cli {

void addTestPattern(CLI::App& app, Runner& run) {
    auto* command = app.add_subcommand("test-pattern", "Ask the meter to show its test pattern");
    // Both lambdas share ownership, so the option's storage outlives this function, which returns
    // before the command runs.
    auto device = std::make_shared<std::optional<std::string>>();
    addDeviceOption(*command, *device);
    command->callback([&run, device] {
        run = [device] {
            MeterLink link(deviceFinder(*device));
            if (link.showTestPattern().get()) {
                std::cout << "The meter shows its test pattern.\n";
                return 0;
            }
            // The status is asked for only after a failure, to tell a connected meter from none.
            std::cerr << "kelvara-cli: no test pattern: "
                      << (link.status().get().isConnected()
                              ? "the meter's firmware is too old to show one"
                              : "no meter found")
                      << "\n";
            return 1;
        };
    });
}

}  // namespace kelvara::cli
