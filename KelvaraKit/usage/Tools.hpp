#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

struct ToolDescription;

// One of the coding tools whose usage Kelvara reads: a place in the table of tools
// (`ToolTable`), which says everything else about it. Use the built-in ones like an
// enumeration (`ToolID::claudeCode`); the raw values are what settings, the history and the
// meter wire carry.
class ToolID {
public:
    static const ToolID claudeCode;  // "cc"
    static const ToolID codex;       // "cx"
    static const ToolID pi;          // "pi"
    static const ToolID copilot;     // "copilot": GitHub Copilot CLI
    static const ToolID qwenCode;    // "qwen"
    static const ToolID geminiCli;   // "gemini"
    static const ToolID openCode;    // "opencode"
    static const ToolID kiloCli;     // "kilo"

    // The tool of exactly this raw value: case-sensitive, no trimming.
    static std::optional<ToolID> fromRawValue(std::string_view raw);
    // Every tool of the table, in its order: Claude Code first, then Codex, then the others
    // in the order they were added.
    static std::vector<ToolID> allCases();

    const ToolDescription& description() const;
    std::string_view rawValue() const;
    std::string_view displayName() const;
    std::string_view meterColor() const;

    // The place in the table: dense from 0, in allCases order. Not stored anywhere: raw
    // values are what outlive the process.
    constexpr std::uint8_t index() const { return index_; }

    friend constexpr bool operator==(ToolID a, ToolID b) { return a.index_ == b.index_; }
    // In allCases order.
    friend constexpr auto operator<=>(ToolID a, ToolID b) { return a.index_ <=> b.index_; }

private:
    friend class ToolTable;
    constexpr explicit ToolID(std::uint8_t index) : index_(index) {}
    std::uint8_t index_;
};

inline constexpr ToolID ToolID::claudeCode = ToolID(0);
inline constexpr ToolID ToolID::codex = ToolID(1);
inline constexpr ToolID ToolID::pi = ToolID(2);
inline constexpr ToolID ToolID::copilot = ToolID(3);
inline constexpr ToolID ToolID::qwenCode = ToolID(4);
inline constexpr ToolID ToolID::geminiCli = ToolID(5);
inline constexpr ToolID ToolID::openCode = ToolID(6);
inline constexpr ToolID ToolID::kiloCli = ToolID(7);

// Where a tool keeps the logs Kelvara reads, as the tool itself finds them: its own folder
// below a base folder (or named by an environment variable), and below that the roots read.
struct LogPlaces {
    enum class Base : std::uint8_t {
        home,      // the home folder
        dataHome,  // $XDG_DATA_HOME when set and absolute, else ~/.local/share
    };
    Base base = Base::home;
    // The tool's own folder below `base`; more than one when the tool looks in several, in
    // the order it does (".claude", ".config/claude").
    std::vector<std::string> folders;
    // The environment variable that, set and not empty, names the tool's folder instead of
    // `folders` ("CLAUDE_CONFIG_DIR"); empty when nothing moves it.
    std::string variable;
    // The variable stands for the home folder instead, the tool's folders staying below it
    // ("GEMINI_CLI_HOME": $GEMINI_CLI_HOME/.gemini).
    bool variableNamesHome = false;
    // What is read below the tool's folder, in this order ("sessions", "archived_sessions").
    std::vector<std::string> roots;
};

// All Kelvara knows of a tool that is not about reading its logs: one entry of the table.
// The reading itself (the source) is in the logs library, which the table's readers (the
// usage rules, the meter, the views, the CLI's help) are not allowed to see; the logs
// library makes each tool's source from the entry's raw value (UsageSources).
struct ToolDescription {
    // Settings, history rows, `--tools` and `--pinned`, and the meter's `src=` field, which
    // is how a meter tells the tools apart: letters and digits only, at most 8.
    std::string rawValue;
    std::string displayName;  // for people, and the meter's `name=` (blanks as "_")
    std::string shortLabel;   // what `kelvara-cli bar` prints before the figure ("CC")
    std::string meterColor;   // six hex digits, RRGGBB, the meter's `col=`
    LogPlaces logs;
    // The tool reports rate-limit windows (in its logs, or through its status line). A tool
    // that reports none shows tokens and no limit bars.
    bool hasRateLimits = false;
};

// The table of tools. The built-in tools are always there; a tool may be added (a test's
// fake tool) and is then known to everything made after. Any thread.
class ToolTable {
public:
    // Adds a tool after the others; throws std::invalid_argument when the raw value is
    // taken or malformed, the colour is not six hex digits or the table is full (64 tools).
    static ToolID add(ToolDescription description);

    // "cc (Claude Code), cx (Codex)": for help texts.
    static std::string rawValuesWithNames();
    // `texts` joined with ", " and the last with " or ": "cc or cx", "Claude Code, Codex or
    // pi".
    static std::string oneOf(const std::vector<std::string>& texts);
};

}  // namespace kelvara

template <>
struct std::hash<kelvara::ToolID> {
    std::size_t operator()(kelvara::ToolID tool) const noexcept {
        return std::hash<std::uint8_t>{}(tool.index());
    }
};
