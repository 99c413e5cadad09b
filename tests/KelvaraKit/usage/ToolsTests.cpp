/*
 * Checks the fixed facts of the tool table and the places where each tool's logs are looked for.
 * The ToolID tests go from raw value to tool and back. The LogRoots test runs a table of cases
 * through logRoots, with environmentOf turning a map into the lookup function that stands in for
 * the process environment, so the expected paths depend on the case, a made-up home and, for a
 * relative value, the current folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "LogRoots.hpp"
#include "Tools.hpp"

namespace kelvara {
namespace {

TEST(ToolID, RawValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(ToolID::fromRawValue("cc"), ToolID::claudeCode);
    EXPECT_EQ(ToolID::fromRawValue("cx"), ToolID::codex);
    // Near misses in case, surrounding spaces, length and the enumerator's own name: the lookup
    // must neither trim, fold case nor accept a prefix.
    for (const char* bad : {"CC", "", " cc", "claudeCode", "cc ", "c"}) {
        EXPECT_FALSE(ToolID::fromRawValue(bad).has_value()) << '"' << bad << '"';
    }
}

// The two tools settings, history rows and meters already know keep their places, raw
// values, names and colours, whatever tools come after them.
TEST(ToolID, BuiltInToolsComeFirstWithTheirFacts) {
    auto all = ToolID::allCases();
    // ASSERT rather than EXPECT, because the next lines index the first two elements.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], ToolID::claudeCode);
    EXPECT_EQ(all[1], ToolID::codex);
    // std::set and std::map sort by operator<, so sets and maps keyed by ToolID put Claude Code
    // before Codex.
    EXPECT_LT(ToolID::claudeCode, ToolID::codex);
    struct Expected {
        ToolID tool;
        const char *raw, *name, *label, *colour;
    };
    for (const Expected& e : {Expected{ToolID::claudeCode, "cc", "Claude Code", "CC", "E3A869"},
                              Expected{ToolID::codex, "cx", "Codex", "CX", "6FC3D8"}}) {
        EXPECT_EQ(e.tool.rawValue(), e.raw);
        EXPECT_EQ(e.tool.displayName(), e.name);
        EXPECT_EQ(e.tool.description().shortLabel, e.label);
        EXPECT_EQ(e.tool.meterColor(), e.colour);
        EXPECT_TRUE(e.tool.description().hasRateLimits);
    }
    // Every tool of the table is found by its raw value, at its own place.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].index(), i);
        // The round trip also shows that raw values are unique: if two tools shared one, the
        // lookup could return just one of them and the other would fail here.
        EXPECT_EQ(ToolID::fromRawValue(all[i].rawValue()), all[i]);
    }
}

// The returned function owns the map, so it may outlive the argument. An empty value is answered
// like a missing one: {"CODEX_HOME", ""} reaches logRoots as not set.
Environment environmentOf(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
}

// Where the logs are read: the usual folders below the home folder, or the one the tool's
// variable names, as the client itself would use it.
TEST(LogRoots, TheVariableNamesTheToolsFolderInsteadOfTheUsualOnes) {
    const std::filesystem::path home = "/home/me";
    // Read at run time so that the relative value "conf" gives the right expectation wherever the
    // tests are started.
    const std::filesystem::path here = std::filesystem::current_path();
    struct Case {
        const char* name;
        ToolID tool;
        std::map<std::string, std::string> variables;
        std::vector<std::filesystem::path> paths;
        // The name of the variable that decided the paths; empty when the usual folders apply,
        // also when a variable was given but ignored.
        std::string movedBy;
    };
    // What a variable replaces differs by tool. PI_CODING_AGENT_DIR stands for the whole of
    // .pi/agent, so "~/agent" gives home/agent/sessions, while GEMINI_CLI_HOME stands for the home
    // folder, so .gemini/tmp is still appended to it. For Claude Code one folder takes the place
    // of two; Codex keeps both of its subfolders below the new one.
    const std::vector<Case> cases = {
        {"claude, nothing set",
         ToolID::claudeCode,
         {},
         {home / ".claude/projects", home / ".config/claude/projects"},
         ""},
        {"codex, nothing set",
         ToolID::codex,
         {},
         {home / ".codex/sessions", home / ".codex/archived_sessions"},
         ""},
        {"claude, moved: one folder replaces both",
         ToolID::claudeCode,
         {{"CLAUDE_CONFIG_DIR", "/srv/claude"}},
         {"/srv/claude/projects"},
         "CLAUDE_CONFIG_DIR"},
        {"codex, moved",
         ToolID::codex,
         {{"CODEX_HOME", "/srv/codex"}},
         {"/srv/codex/sessions", "/srv/codex/archived_sessions"},
         "CODEX_HOME"},
        {"an empty variable is not set",
         ToolID::codex,
         {{"CODEX_HOME", ""}},
         {home / ".codex/sessions", home / ".codex/archived_sessions"},
         ""},
        {"another tool's variable moves nothing here",
         ToolID::claudeCode,
         {{"CODEX_HOME", "/srv/codex"}},
         {home / ".claude/projects", home / ".config/claude/projects"},
         ""},
        {"a leading ~/ is the home folder",
         ToolID::codex,
         {{"CODEX_HOME", "~/alt"}},
         {home / "alt/sessions", home / "alt/archived_sessions"},
         "CODEX_HOME"},
        {"a relative one is taken from the current folder",
         ToolID::claudeCode,
         {{"CLAUDE_CONFIG_DIR", "conf"}},
         {here / "conf/projects"},
         "CLAUDE_CONFIG_DIR"},
        {"pi", ToolID::pi, {}, {home / ".pi/agent/sessions"}, ""},
        {"pi, moved",
         ToolID::pi,
         {{"PI_CODING_AGENT_DIR", "~/agent"}},
         {home / "agent/sessions"},
         "PI_CODING_AGENT_DIR"},
        {"copilot", ToolID::copilot, {}, {home / ".copilot/session-state"}, ""},
        {"copilot, moved",
         ToolID::copilot,
         {{"COPILOT_HOME", "/srv/copilot"}},
         {"/srv/copilot/session-state"},
         "COPILOT_HOME"},
        {"qwen", ToolID::qwenCode, {}, {home / ".qwen/projects"}, ""},
        {"qwen, moved", ToolID::qwenCode, {{"QWEN_HOME", "/q"}}, {"/q/projects"}, "QWEN_HOME"},
        {"gemini", ToolID::geminiCli, {}, {home / ".gemini/tmp"}, ""},
        {"gemini: its variable stands for the home folder",
         ToolID::geminiCli,
         {{"GEMINI_CLI_HOME", "/srv/g"}},
         {"/srv/g/.gemini/tmp"},
         "GEMINI_CLI_HOME"},
        {"opencode: a database below the data folder",
         ToolID::openCode,
         {},
         {home / ".local/share/opencode/opencode.db"},
         ""},
        {"kilo, moved by XDG_DATA_HOME",
         ToolID::kiloCli,
         {{"XDG_DATA_HOME", "/data"}},
         {"/data/kilo/kilo.db"},
         "XDG_DATA_HOME"},
        {"a relative XDG_DATA_HOME is ignored",
         ToolID::openCode,
         {{"XDG_DATA_HOME", "data"}},
         {home / ".local/share/opencode/opencode.db"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogRoots roots = logRoots(c.tool, home, environmentOf(c.variables));
        EXPECT_EQ(roots.paths, c.paths);
        EXPECT_EQ(roots.movedBy, c.movedBy);
    }
    // The tool's own folder, where its settings are too, moves with it.
    EXPECT_EQ(logRoots(ToolID::claudeCode, home, emptyEnvironment()).folders,
              (std::vector<std::filesystem::path>{home / ".claude", home / ".config/claude"}));
    // The folders are the parents of the log paths: /srv/claude here, where paths holds
    // /srv/claude/projects.
    EXPECT_EQ(
        logRoots(ToolID::claudeCode, home, environmentOf({{"CLAUDE_CONFIG_DIR", "/srv/claude"}}))
            .folders,
        (std::vector<std::filesystem::path>{"/srv/claude"}));
}

TEST(ToolTable, HelpTexts) {
    EXPECT_EQ(ToolTable::oneOf({}), "");
    EXPECT_EQ(ToolTable::oneOf({"cc"}), "cc");
    EXPECT_EQ(ToolTable::oneOf({"cc", "cx"}), "cc or cx");
    // Commas separate the values except before the last, which gets "or"; an empty list gives an
    // empty text.
    EXPECT_EQ(ToolTable::oneOf({"a", "b", "c"}), "a, b or c");
    // rfind with position 0 can match at the start alone, so this is a prefix test, and tools
    // added after the first two do not break it.
    EXPECT_EQ(ToolTable::rawValuesWithNames().rfind("cc (Claude Code), cx (Codex)", 0), 0u);
}

}  // namespace
}  // namespace kelvara
