#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "JsonLinesSource.hpp"

namespace kelvara {

// pi's usage: the assistant messages of its session files, one JSON-lines file per session
// below its sessions folder (`<timestamp>_<session uuid>.jsonl`, in a folder per working
// directory). Each message carries its call's own figures: uncached input, cache reads,
// cache writes and output (reasoning included). A fork copies its parent's lines into a
// file of its own: a response counts once, by its id.
class PiSource final : public JsonLinesSource {
public:
    explicit PiSource(std::vector<std::filesystem::path> roots,
                      ReadMode mode = ReadMode::incremental);

    // The session of a file named `<timestamp>_<uuid>.jsonl`: the part after the last '_'.
    static std::string sessionName(std::string_view path);

protected:
    Line decode(JsonLine::Parser& parser, std::string_view line, Usage& usage) const override;
    std::string sessionOf(std::string_view path) const override { return sessionName(path); }
    std::string projectOf(const std::string& path) const override;
};

}  // namespace kelvara
