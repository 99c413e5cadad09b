/*
 * Creates a uniquely named folder, writes test files below it and deletes the tree on destruction.
 * write() and append() share put() and differ only in the open mode.
 */
#include "TemporaryFolder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kelvara::test {

namespace {

void put(const std::filesystem::path& path, std::string_view content, std::ios::openmode mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | mode);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state.
    if (!out)
        throw std::runtime_error("cannot write " + path.native());
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
}

TemporaryFolder::~TemporaryFolder() noexcept {
    std::error_code ignored;
    // Each folder gets its rights back before increment() tries to enter it. The error_code forms
    // keep exceptions out of this noexcept destructor.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // chmod follows links and could change a target outside the tree.
        if (!it->is_symlink(ignored))
            ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TemporaryFolder::write(std::string_view relative,
                                             std::string_view content) const {
    auto file = path(relative);
    put(file, content, std::ios::trunc);
    return file;
}

std::filesystem::path TemporaryFolder::append(std::string_view relative,
                                              std::string_view content) const {
    auto file = path(relative);
    put(file, content, std::ios::app);
    return file;
}

// {"a", "b"} gives "a\nb\n"; an empty list gives an empty string.
std::string joinLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace kelvara::test
