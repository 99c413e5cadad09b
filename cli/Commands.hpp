#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "Tools.hpp"

namespace kelvara::cli {

// Each subcommand registers its options on `app` and, when it is the one chosen,
// sets `run` to the action that the program then performs; its result is the exit code.
using Runner = std::function<int()>;

// The whole program: parses the arguments, runs the chosen subcommand; the exit code.
int run(int argc, char** argv);

void addReport(CLI::App& app, Runner& run);
void addHistory(CLI::App& app, Runner& run);
void addWatch(CLI::App& app, Runner& run);
void addTestPattern(CLI::App& app, Runner& run);
void addFlash(CLI::App& app, Runner& run);
void addStatusline(CLI::App& app, Runner& run);
void addBar(CLI::App& app, Runner& run);
void addMetrics(CLI::App& app, Runner& run);

// The raw values of the table's tools, "cc or cx", for help texts and messages.
inline std::string toolChoices() {
    std::vector<std::string> raw;
    for (ToolID tool : ToolID::allCases())
        raw.emplace_back(tool.rawValue());
    return ToolTable::oneOf(raw);
}

// Accepts the raw value of a tool of the table.
inline CLI::Validator toolValidator() {
    return CLI::Validator(
        [](const std::string& raw) {
            return ToolID::fromRawValue(raw)
                       ? std::string()
                       : "unknown tool '" + raw + "' (use " + toolChoices() + ")";
        },
        "TOOL");
}

// "Claude Code or Codex": every tool of the table, for messages about all of them.
inline std::string toolNames() {
    std::vector<std::string> names;
    for (ToolID tool : ToolID::allCases())
        names.emplace_back(tool.displayName());
    return ToolTable::oneOf(names);
}

}  // namespace kelvara::cli
