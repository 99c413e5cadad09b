#include "Usage.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "Saturating.hpp"

namespace kelvara {

namespace {

// Interned texts (sessions, models, projects) live as long as the process: entries on any
// thread may refer to them.
// Their characters are packed into large blocks of memory, and where each one is goes
// into blocks that never move, the first of 64 texts and each next one twice the one
// before, so that a number finds its text without a lock: a number is handed out only
// after its text is in place, and whoever holds it got it from there. The texts are found
// by their characters in an open-addressed table of numbers.
class TextTable {
public:
    TextTable() { intern({}); }  // the empty text is number 0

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
            throw std::length_error("too many distinct texts");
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

TextTable& sessionTexts() {
    static auto* table = new TextTable();  // never destroyed: outlives every entry
    return *table;
}

template <int Kind>
TextTable& textTable() {
    static auto* table = new TextTable();  // never destroyed: outlives every entry
    return *table;
}

// An entry's model and project as one number: the pair's two numbers as the 8 bytes of a
// text in a table of their own, so that a history of a million entries keeps each of its
// few distinct pairs once.
TextTable& contextTable() {
    static auto* table = new TextTable();  // never destroyed: outlives every entry
    return *table;
}

// Counts that do not fit an entry, each distinct set once: the same hostile log read
// again finds its sets there and adds nothing. Never shrinks; each set costs about twice as
// much as an entry.
class WideCounts {
public:
    // The counts by kind, the total (kept apart: a legacy entry's total need not be the sum
    // of its kinds when they saturate) and the request's prompt.
    using Counts = std::array<std::int64_t, 7>;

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

template <int Kind>
InternedText<Kind>::InternedText(std::string_view text)
    : number_(text.empty() ? 0 : textTable<Kind>().intern(text)) {}

template <int Kind>
std::string_view InternedText<Kind>::text() const {
    return number_ == 0 ? std::string_view() : textTable<Kind>().text(number_);
}

template class InternedText<0>;
template class InternedText<1>;

std::int64_t TokenCounts::cacheWrite() const {
    return Saturating::add(cacheWrite5m, cacheWrite1h);
}

std::int64_t TokenCounts::prompt() const {
    return Saturating::add(Saturating::add(input, cacheWrite()), cacheRead);
}

std::int64_t TokenCounts::total() const {
    return Saturating::add(prompt(), output);
}

TokenCounts& TokenCounts::operator+=(const TokenCounts& other) {
    input = Saturating::add(input, other.input);
    cacheWrite5m = Saturating::add(cacheWrite5m, other.cacheWrite5m);
    cacheWrite1h = Saturating::add(cacheWrite1h, other.cacheWrite1h);
    cacheRead = Saturating::add(cacheRead, other.cacheRead);
    output = Saturating::add(output, other.output);
    return *this;
}

namespace {

// Count `which` (0 to 4) sits at bit 25 * which of the 128 bits `low` and `high` make.
std::uint64_t getBits(std::uint64_t low, std::uint64_t high, int which, std::uint64_t mask) {
    const int at = 25 * which;
    if (at + 25 <= 64)
        return low >> at & mask;
    if (at >= 64)
        return high >> (at - 64) & mask;
    return (low >> at | high << (64 - at)) & mask;
}

}  // namespace

std::uint64_t UsageEntry::field(int which) const {
    return getBits(low_, high_, which, countMask);
}

void UsageEntry::setField(int which, std::uint64_t value) {
    const int at = countBits * which;
    if (at + countBits <= 64) {
        low_ = (low_ & ~(countMask << at)) | value << at;
    } else if (at >= 64) {
        high_ = (high_ & ~(countMask << (at - 64))) | value << (at - 64);
    } else {
        low_ = (low_ & ~(countMask << at)) | value << at;
        const int inHigh = at + countBits - 64;
        const std::uint64_t highMask = (std::uint64_t{1} << inHigh) - 1;
        high_ = (high_ & ~highMask) | value >> (64 - at);
    }
}

void UsageEntry::setCounts(const TokenCounts& counts) {
    const std::array<std::int64_t, 5> kinds{counts.input, counts.cacheWrite5m, counts.cacheWrite1h,
                                            counts.cacheRead, counts.output};
    const bool fits = std::all_of(kinds.begin(), kinds.end(), [](std::int64_t count) {
        return count >= 0 && count <= static_cast<std::int64_t>(countMask);
    });
    if (fits) {
        low_ = high_ = 0;
        for (int i = 0; i < 5; ++i)
            setField(i, static_cast<std::uint64_t>(kinds[i]));
        return;
    }
    high_ = wideBit;
    low_ = wideCounts().number(
        {kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], counts.total(), counts.prompt()});
}

void UsageEntry::setCounts(std::int64_t total, std::int64_t output, std::int64_t cacheRead) {
    const std::int64_t input = Saturating::subtract(Saturating::subtract(total, output), cacheRead);
    const TokenCounts counts{input, 0, 0, cacheRead, output};
    if (counts.total() == total) {
        setCounts(counts);
        return;
    }
    // The kinds saturate: the total is kept as given.
    high_ = wideBit;
    low_ = wideCounts().number({input, 0, 0, cacheRead, output, total, counts.prompt()});
}

TokenCounts UsageEntry::counts() const {
    if (isWide()) {
        const auto wide = wideCounts().counts(static_cast<std::uint32_t>(low_));
        return {wide[0], wide[1], wide[2], wide[3], wide[4]};
    }
    TokenCounts counts;
    if ((high_ & continuedBit) == 0) {
        counts.input = static_cast<std::int64_t>(field(0));
        counts.cacheWrite5m = static_cast<std::int64_t>(field(1));
        counts.cacheWrite1h = static_cast<std::int64_t>(field(2));
        counts.cacheRead = static_cast<std::int64_t>(field(3));
    }
    counts.output = static_cast<std::int64_t>(field(4));
    return counts;
}

std::int64_t UsageEntry::total() const {
    if (isWide())
        return wideCounts().counts(static_cast<std::uint32_t>(low_))[5];
    if ((high_ & continuedBit) != 0)
        return static_cast<std::int64_t>(field(4));
    std::int64_t sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += static_cast<std::int64_t>(field(i));
    return sum;
}

std::int64_t UsageEntry::requestPrompt() const {
    if (isWide())
        return wideCounts().counts(static_cast<std::uint32_t>(low_))[6];
    if ((high_ & continuedBit) != 0)
        return static_cast<std::int64_t>(field(0));
    return static_cast<std::int64_t>(field(0) + field(1) + field(2) + field(3));
}

void UsageEntry::setRequestPrompt(std::int64_t prompt) {
    const TokenCounts now = counts();
    if (now.prompt() != 0 || prompt <= 0)
        return;
    if (isWide() || prompt > static_cast<std::int64_t>(countMask)) {
        auto wide = isWide() ? wideCounts().counts(static_cast<std::uint32_t>(low_))
                             : WideCounts::Counts{0, 0, 0, 0, now.output, now.output, 0};
        wide[6] = prompt;
        high_ = wideBit;
        low_ = wideCounts().number(wide);
        return;
    }
    high_ |= continuedBit;
    setField(0, static_cast<std::uint64_t>(prompt));
}

ModelID UsageEntry::model() const {
    if (context_ == 0)
        return {};
    const std::string_view pair = contextTable().text(context_);
    std::uint32_t model = 0;
    std::memcpy(&model, pair.data(), sizeof model);
    return ModelID::fromNumber(model);
}

ProjectID UsageEntry::project() const {
    if (context_ == 0)
        return {};
    const std::string_view pair = contextTable().text(context_);
    std::uint32_t project = 0;
    std::memcpy(&project, pair.data() + 4, sizeof project);
    return ProjectID::fromNumber(project);
}

void UsageEntry::setContext(ModelID model, ProjectID project) {
    if (!model.isKnown() && !project.isKnown()) {
        context_ = 0;
        return;
    }
    char pair[8];
    const std::uint32_t numbers[2] = {model.number(), project.number()};
    std::memcpy(pair, numbers, sizeof pair);
    context_ = contextTable().intern(std::string_view(pair, sizeof pair));
}

}  // namespace kelvara
