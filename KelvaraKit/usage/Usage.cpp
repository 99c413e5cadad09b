#include "Usage.hpp"

#include <atomic>
#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

namespace kelvara {

namespace {

// Session texts live as long as the process: entries on any thread may refer to them.
// They are stored in blocks that never move, the first of 64 texts and each next one
// twice the one before, so that a number finds its text without a lock: a number is
// handed out only after its text is in place, and whoever holds it got it from there.
class SessionTable {
public:
    SessionTable() { intern({}); }  // the empty text is number 0

    std::uint32_t intern(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (auto found = numbers_.find(text); found != numbers_.end())
            return *found;
        if (count_ == ~std::uint32_t{0})
            throw std::length_error("too many distinct session texts");
        const std::uint32_t number = count_;
        auto [block, offset] = place(number);
        std::string* texts = blocks_[block].load(std::memory_order_relaxed);
        if (texts == nullptr) {
            texts = new std::string[firstBlock << block];  // never freed: outlives every entry
            blocks_[block].store(texts, std::memory_order_release);
        }
        texts[offset].assign(text);
        numbers_.insert(number);
        ++count_;
        return number;
    }

    const std::string& text(std::uint32_t number) const {
        auto [block, offset] = place(number);
        return blocks_[block].load(std::memory_order_acquire)[offset];
    }

private:
    static constexpr std::uint64_t firstBlock = 64;

    static std::pair<std::size_t, std::uint64_t> place(std::uint32_t number) {
        const std::uint64_t n = std::uint64_t{number} + firstBlock;
        const auto block = static_cast<std::size_t>(std::bit_width(n) - std::bit_width(firstBlock));
        return {block, n - (firstBlock << block)};
    }

    // The table keeps numbers and finds them by their text.
    struct ByText {
        using is_transparent = void;
        const SessionTable* table;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
        std::size_t operator()(std::uint32_t number) const noexcept {
            return (*this)(std::string_view(table->text(number)));
        }
    };
    struct SameText {
        using is_transparent = void;
        const SessionTable* table;
        std::string_view of(std::string_view text) const { return text; }
        std::string_view of(std::uint32_t number) const { return table->text(number); }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return of(a) == of(b);
        }
    };

    std::mutex mutex_;
    std::array<std::atomic<std::string*>, 33> blocks_{};
    std::uint32_t count_ = 0;
    std::unordered_set<std::uint32_t, ByText, SameText> numbers_{0, ByText{this}, SameText{this}};
};

SessionTable& sessionTable() {
    static auto* table = new SessionTable();  // never destroyed: outlives every entry
    return *table;
}

// Counts that do not fit an entry, each distinct set once: the same hostile log read
// again finds its sets there and adds nothing. Never shrinks; each set costs about as
// much as an entry.
class WideCounts {
public:
    using Counts = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

    std::uint32_t number(const Counts& counts) {
        std::lock_guard lock(mutex_);
        if (auto found = numbers_.find(counts); found != numbers_.end())
            return found->second;
        if (counts_.size() >= ~std::uint32_t{0})
            throw std::length_error("too many distinct large counts");
        const auto number = static_cast<std::uint32_t>(counts_.size());
        counts_.push_back(counts);
        numbers_.emplace(counts, number);
        return number;
    }

    Counts counts(std::uint32_t number) {
        std::lock_guard lock(mutex_);
        return counts_[number];
    }

private:
    std::mutex mutex_;
    std::deque<Counts> counts_;
    std::map<Counts, std::uint32_t> numbers_;
};

WideCounts& wideCounts() {
    static auto* table = new WideCounts();  // never destroyed: outlives every entry
    return *table;
}

}  // namespace

SessionID::SessionID(std::string_view text) : number_(sessionTable().intern(text)) {}

const std::string& SessionID::text() const {
    return sessionTable().text(number_);
}

void UsageEntry::setCounts(std::int64_t total, std::int64_t output, std::int64_t cacheRead) {
    auto fits = [](std::int64_t count, std::uint32_t limit) {
        return count >= 0 && count <= static_cast<std::int64_t>(limit);
    };
    if (fits(total, wideMark - 1) && fits(output, wideMark) && fits(cacheRead, wideMark)) {
        total_ = static_cast<std::uint32_t>(total);
        output_ = static_cast<std::uint32_t>(output);
        cacheRead_ = static_cast<std::uint32_t>(cacheRead);
        return;
    }
    total_ = wideMark;
    output_ = wideCounts().number({total, output, cacheRead});
    cacheRead_ = 0;
}

std::int64_t UsageEntry::wide(int which) const {
    const auto counts = wideCounts().counts(output_);
    return which == 0   ? std::get<0>(counts)
           : which == 1 ? std::get<1>(counts)
                        : std::get<2>(counts);
}

}  // namespace kelvara
