// kelvara-homegen: writes a synthetic home folder with Claude Code and Codex logs for
// benchmarks and tests, and prints what a correct reader must find in it.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <set>

#include "HomeGenerator.hpp"

namespace {

// Adds up one tool's expected entries and prints them as one member of the JSON object that main
// opens and closes. Sessions are counted through a set, so three entries of two sessions give
// "entries" 3 and "sessions" 2. With no entries each figure is 0.
void printTool(const char* name, const kelvara::homegen::Expected& expected, bool last) {
    std::int64_t total = 0, output = 0, cacheRead = 0;
    std::set<std::string> sessions;
    for (const auto& entry : expected.entries) {
        total += entry.total();
        output += entry.output();
        cacheRead += entry.cacheRead();
        sessions.emplace(entry.session.text());
    }
    std::printf(
        "  \"%s\": {\"entries\": %zu, \"total\": %lld, \"output\": %lld, \"cacheRead\": %lld, "
        "\"sessions\": %zu",
        name, expected.entries.size(), static_cast<long long>(total),
        static_cast<long long>(output), static_cast<long long>(cacheRead), sessions.size());
    // Without limits the whole "limits" key is left out, while a single absent window inside them
    // is printed as null.
    if (expected.limits) {
        auto window = [](const std::optional<kelvara::RateLimit>& limit) {
            if (!limit)
                return std::string("null");
            char text[160];
            std::snprintf(text, sizeof text,
                          "{\"usedPercent\": %.1f, \"windowSeconds\": %lld, \"resetsAt\": %.0f}",
                          limit->usedPercent, static_cast<long long>(limit->windowSeconds),
                          limit->resetsAt);
            return std::string(text);
        };
        // The strings returned by window are temporaries that live until this printf call ends, so
        // their c_str pointers stay valid for it.
        std::printf(", \"limits\": {\"primary\": %s, \"secondary\": %s, \"observedAt\": %.3f}",
                    window(expected.limits->primary).c_str(),
                    window(expected.limits->secondary).c_str(), expected.limits->observedAt);
    }
    // JSON allows no comma after the final member, so the caller must pass `last` as true for
    // exactly the last tool.
    std::printf("}%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelvara-homegen: write a synthetic home folder with Claude Code and Codex logs"};
    kelvara::homegen::Options options;
    std::string out;
    double sizeMB = 8;
    app.add_option("--out", out, "The home folder to write (created if missing)")->required();
    app.add_option("--size-mb", sizeMB, "Total size of the logs in MB")->check(CLI::PositiveNumber);
    app.add_option("--seed", options.seed, "Seed; the same seed gives the same bytes");
    app.add_option("--files", options.files, "Number of log files (default: about one per MB)");
    app.add_option("--end", options.end, "Epoch seconds at which the records end");
    app.add_option("--days", options.days, "Days the records span before --end")
        ->check(CLI::PositiveNumber);
    bool noHugeLines = false;
    app.add_flag("--no-huge-lines", noHugeLines,
                 "No pasted images of several MB (for homes of many small files)");
    app.add_flag("--small-files", options.smallFiles,
                 "Files of a few hundred bytes to a few KB: short texts, short turns, no "
                 "huge lines (for homes of a million files)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit prints the help text or the parse error and returns 0 for --help. Other results
        // become 2, which keeps bad arguments apart from the 1 of a failed generation.
        int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    options.out = out;
    // --small-files rules out huge lines by itself, whether or not --no-huge-lines is given.
    options.rareHugeLines = !noHugeLines && !options.smallFiles;
    // The size is a double, so fractions work: --size-mb 0.5 gives 524288 bytes.
    options.bytes = static_cast<std::uint64_t>(sizeMB * 1024 * 1024);
    try {
        // generate finishes before the first printf, so when it throws, standard output stays
        // empty rather than holding half an object.
        auto home = kelvara::homegen::generate(options);
        std::printf("{\n  \"bytes\": %llu, \"files\": %zu, \"lines\": %zu,\n",
                    static_cast<unsigned long long>(home.bytes), home.files, home.lines);
        printTool("cc", home.claudeCode, false);
        printTool("cx", home.codex, true);
        std::printf("}\n");
    } catch (const std::exception& error) {
        std::cerr << "kelvara-homegen: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
