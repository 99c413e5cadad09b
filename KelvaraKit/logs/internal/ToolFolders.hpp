#pragma once

// Where the tools keep their data when an environment variable moves it. Internal to
// KelvaraLogs.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvara::ToolFolders {

// The folder an environment variable names, if it is set and not empty: "~" or a leading
// "~/" stands for `home` (the tools expand it themselves), a relative path is taken from the
// current folder, as the tool would when started here.
inline std::optional<std::filesystem::path> fromEnvironment(const char* variable,
                                                            const std::filesystem::path& home) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::string_view text(value);
    if (text == "~")
        return home;
    if (text.starts_with("~/"))
        return home / text.substr(2);
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(text, error);
    return error ? std::filesystem::path(text) : absolute;
}

}  // namespace kelvara::ToolFolders
