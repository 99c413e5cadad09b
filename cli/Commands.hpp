#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace kelvara::cli {

// Each subcommand registers its options on `app` and, when it is the one chosen,
// sets `run` to the action that the program then performs; its result is the exit code.
using Runner = std::function<int()>;

void addReport(CLI::App& app, Runner& run);
void addHistory(CLI::App& app, Runner& run);
void addWatch(CLI::App& app, Runner& run);
void addTestPattern(CLI::App& app, Runner& run);
void addFlash(CLI::App& app, Runner& run);
void addStatusline(CLI::App& app, Runner& run);
void addBar(CLI::App& app, Runner& run);

}  // namespace kelvara::cli
