#pragma once

#include <filesystem>
#include <string_view>

namespace kelvara::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Creates an empty file (and its folders) at `relative` below the folder.
    std::filesystem::path touch(const std::filesystem::path& relative) const;

private:
    std::filesystem::path path_;
};

}  // namespace kelvara::testing
