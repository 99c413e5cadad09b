#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvara::test {

// A fresh folder under the system's temporary folder (a home with logs, a firmware file,
// a scratch place), removed with everything in it at the end. Its root is readable by
// every user, so a test may read it with fewer rights; rights a test took away inside it
// are given back before removal.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder() noexcept;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

    // Replaces the file's content (creating its folders); returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;
    // Adds to the end of the file (creating it and its folders); returns its path.
    std::filesystem::path append(std::string_view relative, std::string_view content) const;
    // Creates an empty file (and its folders); returns its path.
    std::filesystem::path touch(std::string_view relative) const { return append(relative, {}); }

private:
    std::filesystem::path root_;
};

// The lines, each ended by a newline.
std::string joinLines(std::initializer_list<std::string_view> lines);

}  // namespace kelvara::test
