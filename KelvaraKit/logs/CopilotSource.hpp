#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "JsonLinesSource.hpp"

namespace kelvara {

// GitHub Copilot CLI's usage: the `session.usage_record` events of its sessions' event logs,
// `<session uuid>/events.jsonl` below its session-state folder, one event per API call with
// that call's figures: all input (cache reads and writes included), cache reads and output
// (reasoning included). The session's closing event repeats the totals: it is not counted.
class CopilotSource final : public JsonLinesSource {
public:
    explicit CopilotSource(std::vector<std::filesystem::path> roots,
                           ReadMode mode = ReadMode::incremental);

    // The session of an event log: the name of its folder.
    static std::string sessionName(std::string_view path);

protected:
    Line decode(JsonLine::Parser& parser, std::string_view line, Usage& usage) const override;
    std::string sessionOf(std::string_view path) const override { return sessionName(path); }
    std::string projectOf(const std::string& path) const override;
};

}  // namespace kelvara
