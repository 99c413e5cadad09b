#include "Usage.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace kelvara {

namespace {

// Session texts live as long as the process: entries on any thread may refer to them.
// Their characters are packed into large blocks of memory, and where each one is goes
// into blocks that never move, the first of 64 texts and each next one twice the one
// before, so that a number finds its text without a lock: a number is handed out only
// after its text is in place, and whoever holds it got it from there. The texts are found
// by their characters in an open-addressed table of numbers.
class SessionTexts {
public:
    SessionTexts() { intern({}); }  // the empty text is number 0

    std::uint32_t intern(std::string_view text) {
        std::lock_guard lock(mutex_);
        const std::size_t hash = std::hash<std::string_view>{}(text);
        if (slots_.empty() || (count_ + 1) * 2 > slots_.size())
            grow();
        std::size_t i = hash & (slots_.size() - 1);
        for (; slots_[i] != free; i = (i + 1) & (slots_.size() - 1)) {
            if (this->text(slots_[i]) == text)
                return slots_[i];
        }
        if (count_ == free)
            throw std::length_error("too many distinct session texts");
        const std::uint32_t number = count_;
        auto [block, offset] = place(number);
        Text* texts = blocks_[block].load(std::memory_order_relaxed);
        if (texts == nullptr) {
            texts = new Text[firstBlock << block];  // never freed: outlives every entry
            blocks_[block].store(texts, std::memory_order_release);
        }
        texts[offset] = Text{store(text), static_cast<std::uint32_t>(text.size())};
        slots_[i] = number;
        ++count_;
        return number;
    }

    // The number of `text` if it was interned; ~0 otherwise (nothing is added).
    std::uint32_t find(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (slots_.empty())
            return free;
        const std::size_t hash = std::hash<std::string_view>{}(text);
        for (std::size_t i = hash & (slots_.size() - 1); slots_[i] != free;
             i = (i + 1) & (slots_.size() - 1)) {
            if (this->text(slots_[i]) == text)
                return slots_[i];
        }
        return free;
    }

    std::string_view text(std::uint32_t number) const {
        auto [block, offset] = place(number);
        const Text& text = blocks_[block].load(std::memory_order_acquire)[offset];
        return {text.data, text.size};
    }

private:
    static constexpr std::uint64_t firstBlock = 64;
    static constexpr std::uint32_t free = ~std::uint32_t{0};
    static constexpr std::size_t charBlock = 64 << 10;

    struct Text {
        const char* data = "";
        std::uint32_t size = 0;
    };

    static std::pair<std::size_t, std::uint64_t> place(std::uint32_t number) {
        const std::uint64_t n = std::uint64_t{number} + firstBlock;
        const auto block = static_cast<std::size_t>(std::bit_width(n) - std::bit_width(firstBlock));
        return {block, n - (firstBlock << block)};
    }

    // A copy of `text` that is never freed.
    const char* store(std::string_view text) {
        if (text.empty())
            return "";
        if (text.size() > charBlock / 4)
            return std::copy(text.begin(), text.end(), new char[text.size()]) - text.size();
        if (charsLeft_ < text.size()) {
            chars_ = new char[charBlock];
            charsLeft_ = charBlock;
        }
        char* at = chars_;
        std::copy(text.begin(), text.end(), at);
        chars_ += text.size();
        charsLeft_ -= text.size();
        return at;
    }

    void grow() {
        std::vector<std::uint32_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, free);
        for (std::uint32_t number : slots_) {
            if (number == free)
                continue;
            std::size_t i = std::hash<std::string_view>{}(text(number)) & (bigger.size() - 1);
            while (bigger[i] != free)
                i = (i + 1) & (bigger.size() - 1);
            bigger[i] = number;
        }
        slots_ = std::move(bigger);
    }

    std::mutex mutex_;
    std::array<std::atomic<Text*>, 33> blocks_{};
    std::uint32_t count_ = 0;
    std::vector<std::uint32_t> slots_;  // numbers; `free` marks a free slot
    char* chars_ = nullptr;
    std::size_t charsLeft_ = 0;
};

SessionTexts& sessionTexts() {
    static auto* table = new SessionTexts();  // never destroyed: outlives every entry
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

SessionID::SessionID(std::string_view text) : number_(sessionTexts().intern(text)) {}

std::optional<SessionID> SessionID::find(std::string_view text) {
    const std::uint32_t number = sessionTexts().find(text);
    if (number == ~std::uint32_t{0})
        return std::nullopt;
    SessionID session;
    session.number_ = number;
    return session;
}

std::string_view SessionID::text() const {
    return sessionTexts().text(number_);
}

std::vector<SessionID> SessionSet::sessions() const {
    std::vector<SessionID> all;
    all.reserve(count_);
    for (std::size_t word = 0; word < bits_.size(); ++word) {
        for (std::uint64_t bits = bits_[word]; bits != 0; bits &= bits - 1) {
            SessionID session;
            session.number_ = static_cast<std::uint32_t>(word * 64) +
                              static_cast<std::uint32_t>(std::countr_zero(bits));
            all.push_back(session);
        }
    }
    return all;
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
