#include "Usage.hpp"

#include <memory>
#include <mutex>
#include <unordered_set>

namespace kelvara {

namespace {

// Session texts live as long as the process: entries on any thread may refer to them.
// Distinct sessions number in the thousands at most, so the table stays small.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

struct SessionTable {
    std::mutex mutex;
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

SessionTable& sessionTable() {
    static auto* table = new SessionTable();  // never destroyed: outlives every entry
    return *table;
}

const std::string* internSession(std::string_view text) {
    auto& table = sessionTable();
    std::lock_guard lock(table.mutex);
    if (auto found = table.texts.find(text); found != table.texts.end())
        return &*found;
    return &*table.texts.emplace(text).first;
}

}  // namespace

SessionID::SessionID() : SessionID(std::string_view()) {}

SessionID::SessionID(std::string_view text) : text_(internSession(text)) {}

}  // namespace kelvara
