#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "JsonLinesSource.hpp"

namespace kelvara {

// Qwen Code's usage: the `qwen-code.api_response` telemetry records of its chat files,
// `<project>/chats/<session>.jsonl` below its projects folder, one per API call, the
// background ones (its memory extractor) included, which its assistant records miss. Each
// carries the call's total, its input (cache reads included) and its cache reads; output
// is what the total holds beyond the input, as the output count leaves out the thoughts
// with some providers and includes them with others. Cache writes are not recorded.
class QwenCodeSource final : public JsonLinesSource {
public:
    explicit QwenCodeSource(std::vector<std::filesystem::path> roots,
                            ReadMode mode = ReadMode::incremental);

    // The session of a chat file: its name without ".jsonl".
    static std::string sessionName(std::string_view path);

protected:
    Line decode(JsonLine::Parser& parser, std::string_view line, Usage& usage) const override;
    std::string sessionOf(std::string_view path) const override { return sessionName(path); }
};

}  // namespace kelvara
