/*
 * Keeps the packed figures of each response in one flat table, probed slot by slot from the home
 * of its hash. A caller gets a slot from `insert`, reads it with `figures` and replaces it with
 * `setFigures`, which compares nothing: keeping the largest is up to the caller. A slot index
 * holds only until the next `insert`, as that may grow the table and move every key.
 */
#include "PackedMaxima.hpp"

namespace kelvara {

std::pair<std::size_t, bool> PackedMaxima::insert(std::uint64_t hash) {
    if (hash == 0)
        hash = 1;  // 0 marks free slots; one collision in 2^64 is acceptable
    // The copies of one response follow each other: the slot of the previous key saves a
    // cache miss on a large table.
    if (last_ < slots_.size() && slots_[last_].hash == hash)
        return {last_, false};
    // Growing first gives an empty table its slots before `home` is used, and always leaves a free
    // slot to end the probe. With 1024 slots, the 870th key still fits (17400 against 17408) and
    // the 871st grows the table to 1536.
    if ((count_ + 1) * 20 > slots_.size() * 17)
        grow();
    const std::size_t size = slots_.size();
    for (std::size_t i = home(hash, size);; i = i + 1 == size ? 0 : i + 1) {
        Slot& slot = slots_[i];
        last_ = i;
        if (slot.hash == hash)
            return {i, false};
        if (slot.hash == 0) {
            slot.hash = hash;
            ++count_;
            return {i, true};
        }
    }
}

ResponseFigures PackedMaxima::figures(std::size_t index) const {
    const Slot& slot = slots_[index];
    const std::uint64_t packed = slot.figures;
    if ((packed & aside) == aside)
        return large_.at(slot.hash);
    return ResponseFigures{
        static_cast<std::int64_t>(packed & aside),
        static_cast<std::int64_t>(packed >> totalBits & ((std::uint64_t{1} << outputBits) - 1)),
        static_cast<std::int64_t>(packed >> (totalBits + outputBits))};
}

void PackedMaxima::setFigures(std::size_t index, const ResponseFigures& figures) {
    Slot& slot = slots_[index];
    auto fits = [](std::int64_t value, int bits) {
        return value >= 0 && value < (std::int64_t{1} << bits);
    };
    // Read before the slot is overwritten, as it alone tells whether `large_` holds an entry to
    // drop.
    const bool wasAside = (slot.figures & aside) == aside;
    if (fits(figures.total, totalBits) && figures.total != static_cast<std::int64_t>(aside) &&
        fits(figures.output, outputBits) && fits(figures.cacheRead, cacheReadBits)) {
        if (wasAside)
            large_.erase(slot.hash);
        // Output starts at bit 24 and cache read at bit 43: a total of 5 with an output of 2 packs
        // to 33554437.
        slot.figures = static_cast<std::uint64_t>(figures.total) |
                       static_cast<std::uint64_t>(figures.output) << totalBits |
                       static_cast<std::uint64_t>(figures.cacheRead) << (totalBits + outputBits);
        return;
    }
    slot.figures = aside;
    large_[slot.hash] = figures;
}

void PackedMaxima::grow() {
    std::vector<Slot> bigger(slots_.empty() ? 1024 : slots_.size() + slots_.size() / 2);
    const std::size_t size = bigger.size();
    for (const Slot& slot : slots_) {
        if (slot.hash == 0)
            continue;
        // The home depends on the table's size, so each key is placed anew.
        std::size_t i = home(slot.hash, size);
        while (bigger[i].hash != 0)
            i = i + 1 == size ? 0 : i + 1;
        bigger[i] = slot;
    }
    slots_ = std::move(bigger);
    last_ = ~std::size_t{0};
}

}  // namespace kelvara
