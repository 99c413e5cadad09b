/*
 * Turns a home folder's path into a hash of 16 hex digits. Both entry points share the hashing and
 * differ in the path they feed it: one resolves links and falls back to the other when that fails,
 * the other just makes the path absolute.
 */
#include "HomeFingerprint.hpp"

#include <cstdint>
#include <cstdio>

namespace kelvara {

namespace {

std::string hashOf(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().native();
    // "/home/" and "/home" hash alike; the size test keeps the root's "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace

std::string homeFingerprint(const std::filesystem::path& home) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(home, error);
    if (error)
        return literalHomeFingerprint(home);
    return hashOf(resolved);
}

std::string literalHomeFingerprint(const std::filesystem::path& home) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(home, error);
    return hashOf(error ? home : absolute);
}

}  // namespace kelvara
