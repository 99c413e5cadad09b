/*
 * Holds the process-wide table of coding tools and works out where each one's logs lie. A ToolID
 * is just a place in that table, and its accessors look the entry up there. The table fills itself
 * with the built-in list on first use and after that can only grow. Additions are checked and
 * serialized by a mutex, while lookups read atomics without taking it. logRoots combines an
 * entry's LogPlaces with the home folder and the environment, and a set variable wins over the
 * default folders.
 */
#include "Tools.hpp"

#include "LogRoots.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace kelvara {

namespace {

// The built-in tools, one entry each; ToolID's constants are their places.
std::vector<ToolDescription> builtInTools() {
    // The header fixes these places by number: ToolID::codex is ToolID(1), so "cx" has to stay
    // second. An entry inserted in the middle would make every later constant name its neighbour.
    return {
        {
            .rawValue = "cc",
            .displayName = "Claude Code",
            .shortLabel = "CC",
            .meterColor = "E3A869",
            // CLAUDE_CONFIG_DIR replaces both of the folders the client looks in.
            .logs = {.folders = {".claude", ".config/claude"},
                     .variable = "CLAUDE_CONFIG_DIR",
                     .roots = {"projects"}},
            .hasRateLimits = true,  // through its status line (ClaudeLimits)
        },
        {
            .rawValue = "cx",
            .displayName = "Codex",
            .shortLabel = "CX",
            .meterColor = "6FC3D8",
            .logs = {.folders = {".codex"},
                     .variable = "CODEX_HOME",
                     .roots = {"sessions", "archived_sessions"}},
            .hasRateLimits = true,
        },
        // None of the tools below records the provider's rate limits: tokens only.
        {
            .rawValue = "pi",
            .displayName = "pi",
            .shortLabel = "PI",
            .meterColor = "B39DDB",
            .logs = {.folders = {".pi/agent"},
                     .variable = "PI_CODING_AGENT_DIR",
                     .roots = {"sessions"}},
        },
        {
            .rawValue = "copilot",
            .displayName = "GitHub Copilot CLI",
            .shortLabel = "CP",
            .meterColor = "8FD694",
            .logs = {.folders = {".copilot"},
                     .variable = "COPILOT_HOME",
                     .roots = {"session-state"}},
        },
        {
            .rawValue = "qwen",
            .displayName = "Qwen Code",
            .shortLabel = "QW",
            .meterColor = "7B8CF0",
            .logs = {.folders = {".qwen"}, .variable = "QWEN_HOME", .roots = {"projects"}},
        },
        {
            .rawValue = "gemini",
            .displayName = "Gemini CLI",
            .shortLabel = "GM",
            .meterColor = "4F9BF5",
            .logs = {.folders = {".gemini"},
                     .variable = "GEMINI_CLI_HOME",
                     .variableNamesHome = true,
                     .roots = {"tmp"}},
        },
        // One database each, not a folder of logs: the root is the database's file.
        {
            .rawValue = "opencode",
            .displayName = "OpenCode",
            .shortLabel = "OC",
            .meterColor = "F2D35B",
            .logs = {.base = LogPlaces::Base::dataHome,
                     .folders = {"opencode"},
                     .variable = "",
                     .roots = {"opencode.db"}},
        },
        {
            .rawValue = "kilo",
            .displayName = "Kilo CLI",
            .shortLabel = "KC",
            .meterColor = "F08A8A",
            .logs = {.base = LogPlaces::Base::dataHome,
                     .folders = {"kilo"},
                     .variable = "",
                     .roots = {"kilo.db"}},
        },
    };
}

// Can't exceed 256, because a place is narrowed to the std::uint8_t that a ToolID holds.
constexpr std::size_t capacity = 64;

// Throws before anything is stored, so a rejected tool leaves the table as it was. The built-in
// entries pass through here too.
void check(const ToolDescription& tool) {
    const bool rawOk =
        !tool.rawValue.empty() && tool.rawValue.size() <= 8 &&
        std::all_of(tool.rawValue.begin(), tool.rawValue.end(), [](char c) {
            // Plain ranges don't depend on the locale, and a negative char just fails them.
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (!rawOk)
        throw std::invalid_argument("a tool's raw value is 1 to 8 letters or digits");
    const bool colourOk =
        tool.meterColor.size() == 6 &&
        std::all_of(tool.meterColor.begin(), tool.meterColor.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        });
    if (!colourOk)
        throw std::invalid_argument("a tool's meter colour is six hex digits");
    if (tool.displayName.empty() || tool.shortLabel.empty())
        throw std::invalid_argument("a tool has a display name and a short label");
}

// Entries are never moved nor freed once in: a ToolID refers to its entry for the life of
// the process, and readers find it without a lock (an entry's place is published after the
// entry is in place, and whoever holds its ToolID got it from there).
class Table {
public:
    Table() {
        for (auto& tool : builtInTools())
            add(std::move(tool));
    }

    std::uint8_t add(ToolDescription tool) {
        check(tool);
        // Held across the duplicate scan and the store, so two threads adding the same raw value
        // can't both succeed. Only holders of this lock write the count and the entries, which is
        // why the relaxed loads are enough here.
        std::lock_guard lock(mutex_);
        const std::size_t n = count_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) {
            if (entries_[i].load(std::memory_order_relaxed)->rawValue == tool.rawValue)
                throw std::invalid_argument("a tool with the raw value \"" + tool.rawValue +
                                            "\" is already in the table");
        }
        if (n == capacity)
            throw std::invalid_argument("the table of tools is full");
        // The entry goes in before the count is raised. In the other order a reader could see the
        // new count and dereference a slot that is still null.
        entries_[n].store(new ToolDescription(std::move(tool)), std::memory_order_release);
        count_.store(n + 1, std::memory_order_release);
        return static_cast<std::uint8_t>(n);
    }

    std::size_t size() const { return count_.load(std::memory_order_acquire); }
    // There is no bounds check: the index must be below a size() already read, or come from a
    // ToolID, since unused slots hold null.
    const ToolDescription& at(std::size_t index) const {
        return *entries_[index].load(std::memory_order_acquire);
    }

private:
    std::mutex mutex_;
    std::array<std::atomic<const ToolDescription*>, capacity> entries_{};
    std::atomic<std::size_t> count_ = 0;
};

// Initialization of a local static is thread-safe: concurrent first callers wait for the
// constructor, so the built-in tools have their places before any other tool can be added.
Table& table() {
    static auto* tools = new Table();  // never destroyed: ToolIDs outlive every static
    return *tools;
}

// Gives the folder the variable names, or nullopt when the defaults apply: no variable for this
// tool, or one that is unset or empty.
std::optional<std::filesystem::path> folderNamed(const std::string& variable,
                                                 const std::filesystem::path& home,
                                                 const Environment& environment) {
    if (variable.empty())
        return std::nullopt;
    std::optional<std::string> value = environment(variable);
    if (!value || value->empty())
        return std::nullopt;
    const std::string_view text(*value);
    if (text == "~")
        return home;
    // std::filesystem doesn't expand "~". With home /home/u, "~/logs" becomes /home/u/logs. The
    // slash is dropped too, because appending an absolute path would discard home. Other forms
    // such as "~name/x" are taken as relative paths.
    if (text.starts_with("~/"))
        return home / text.substr(2);
    std::error_code error;
    // A relative value is resolved against the process's current directory; if that fails, it is
    // used as written.
    std::filesystem::path absolute = std::filesystem::absolute(text, error);
    return error ? std::filesystem::path(text) : absolute;
}

}  // namespace

std::optional<ToolID> ToolID::fromRawValue(std::string_view raw) {
    const Table& tools = table();
    // The size is read once, so a tool added during the scan may be missed, but each place visited
    // is filled.
    for (std::size_t i = 0, n = tools.size(); i < n; ++i) {
        if (tools.at(i).rawValue == raw)
            return ToolID(static_cast<std::uint8_t>(i));
    }
    return std::nullopt;
}

std::vector<ToolID> ToolID::allCases() {
    const std::size_t n = table().size();
    std::vector<ToolID> all;
    all.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        all.push_back(ToolID(static_cast<std::uint8_t>(i)));
    return all;
}

// The reference, and the views the accessors below take from it, stay valid because entries are
// never freed.
const ToolDescription& ToolID::description() const {
    return table().at(index_);
}

std::string_view ToolID::rawValue() const {
    return description().rawValue;
}

std::string_view ToolID::displayName() const {
    return description().displayName;
}

std::string_view ToolID::meterColor() const {
    return description().meterColor;
}

ToolID ToolTable::add(ToolDescription description) {
    return ToolID(table().add(std::move(description)));
}

LogRoots logRoots(ToolID tool, const std::filesystem::path& home, const Environment& environment) {
    const LogPlaces& places = tool.description().logs;
    LogRoots result;
    std::vector<std::filesystem::path> folders;
    if (auto moved = folderNamed(places.variable, home, environment)) {
        if (places.variableNamesHome) {
            // With GEMINI_CLI_HOME=/srv/g the folder is /srv/g/.gemini, and the root read is
            // /srv/g/.gemini/tmp.
            for (const auto& folder : places.folders)
                folders.push_back(*moved / folder);
        } else {
            // One folder stands in for all the defaults: with CLAUDE_CONFIG_DIR=/x only
            // /x/projects is read, not a path for each of the two default folders.
            folders.push_back(std::move(*moved));
        }
        result.movedBy = places.variable;
    } else {
        std::filesystem::path base = home;
        // The data home is consulted only when the tool's own variable moved nothing, so movedBy
        // has a single source.
        if (places.base == LogPlaces::Base::dataHome) {
            Folders::BaseFolder data = Folders::dataHome(home, environment);
            base = std::move(data.path);
            result.movedBy = std::move(data.variable);
        }
        for (const auto& folder : places.folders)
            folders.push_back(base / folder);
    }
    // Folders go outside and roots inside, so all roots of the first folder precede those of the
    // second: .claude/projects, then .config/claude/projects.
    for (const auto& folder : folders) {
        for (const auto& root : places.roots)
            result.paths.push_back(folder / root);
    }
    // Moved only now, since the loop above still reads it.
    result.folders = std::move(folders);
    return result;
}

std::string ToolTable::rawValuesWithNames() {
    std::string text;
    for (ToolID tool : ToolID::allCases()) {
        if (!text.empty())
            text += ", ";
        // The views are copied into strings because operator+ doesn't traditionally join a
        // std::string and a std::string_view.
        text += std::string(tool.rawValue()) + " (" + std::string(tool.displayName()) + ")";
    }
    return text;
}

std::string ToolTable::oneOf(const std::vector<std::string>& texts) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The separator goes before each text but the first. With three texts, i = 1 gets ", " and
        // i = 2, the last, gets " or "; with two, only " or " appears. One text comes back
        // unchanged, and none gives an empty string.
        if (i > 0)
            text += i + 1 == texts.size() ? " or " : ", ";
        text += texts[i];
    }
    return text;
}

}  // namespace kelvara
