#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "JsonLinesSource.hpp"

namespace kelvara {

// Gemini CLI's usage: the model's replies in its session files,
// `<project>/chats/session-*.jsonl` below its temporary folder. The files are appended to
// only, but a record is an upsert: a reply that calls a tool is written again, with the
// same id, as its calls are scheduled and done, and the last record of an id is the reply.
// Other lines set or patch the session's fields (`$set`, `$patch`) and hold no figures.
// A reply's figures are its input (cache reads included), cache reads, output, thoughts,
// the tool-use prompt and their total.
class GeminiCliSource final : public JsonLinesSource {
public:
    explicit GeminiCliSource(std::vector<std::filesystem::path> roots,
                             ReadMode mode = ReadMode::incremental);

    // The session of a file: its name without ".jsonl".
    static std::string sessionName(std::string_view path);

protected:
    Line decode(JsonLine::Parser& parser, std::string_view line, Usage& usage) const override;
    std::string sessionOf(std::string_view path) const override { return sessionName(path); }
    std::string projectOf(const std::string& path) const override;
};

}  // namespace kelvara
