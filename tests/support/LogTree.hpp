#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvara::testing {

// A temporary folder tree for log files, removed with everything in it at the end. Its
// root is readable by every user, so a test may read it with fewer rights.
class LogTree {
public:
    LogTree();
    ~LogTree() noexcept;
    LogTree(const LogTree&) = delete;
    LogTree& operator=(const LogTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

    // Replaces the file's content (creating its folders); returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;
    // Adds to the end of the file (creating it and its folders); returns its path.
    std::filesystem::path append(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path root_;
};

// The lines, each ended by a newline.
std::string joinLines(std::initializer_list<std::string_view> lines);

}  // namespace kelvara::testing
