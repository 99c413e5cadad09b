#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "ChildProcess.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara::test {

using namespace std::chrono_literals;

// The wall clock in whole seconds, as the programs' files record it.
inline double wallClock() {
    return static_cast<double>(std::time(nullptr));
}

// `text` as one word of the shell.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A home and a state folder of their own, so that no test touches the user's.
struct Sandbox {
    TemporaryFolder tree;
    std::filesystem::path stateFile() const {
        return tree.path("state/kelvara/claude-limits.json");
    }

    // Runs kelvara-cli with `arguments` (shell words) and `input` on its standard input.
    test::ProgramResult run(const std::string& arguments, const std::string& input,
                            std::chrono::milliseconds timeout = 10s) const {
        const auto in = tree.write("stdin", input);
        std::string command = "HOME=" + quoted(tree.path("home")) +
                              " XDG_STATE_HOME=" + quoted(tree.path("state")) +
                              " XDG_CONFIG_HOME=" + quoted(tree.path("config")) +
                              " XDG_RUNTIME_DIR=" + quoted(tree.path("runtime")) + " TZ=UTC exec " +
                              KELVARA_CLI + " " + arguments + " <" + quoted(in.native());
        return test::runProgram("/bin/sh", {"-c", command}, timeout);
    }
};

}  // namespace kelvara::test
