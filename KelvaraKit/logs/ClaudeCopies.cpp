#include "ClaudeCopies.hpp"

#include <algorithm>

#include "Saturating.hpp"

namespace kelvara {

bool ClaudeCopies::counts(bool keyed, std::uint64_t hash, ResponseFigures& figures) {
    if (!keyed)
        return true;
    auto [slot, isNew] = maxima_.insert(hash);
    if (isNew) {
        maxima_.setFigures(slot, figures);
        return true;
    }
    // A later copy of the same response counts only what it raises. Its figures become
    // the maxima even when its time stamp does not parse.
    ResponseFigures maxima = maxima_.figures(slot);
    ResponseFigures raised{
        std::max<std::int64_t>(0, Saturating::subtract(figures.total, maxima.total)),
        std::max<std::int64_t>(0, Saturating::subtract(figures.output, maxima.output)),
        std::max<std::int64_t>(0, Saturating::subtract(figures.cacheRead, maxima.cacheRead))};
    maxima.total = std::max(maxima.total, figures.total);
    maxima.output = std::max(maxima.output, figures.output);
    maxima.cacheRead = std::max(maxima.cacheRead, figures.cacheRead);
    maxima_.setFigures(slot, maxima);
    if (raised.total == 0 && raised.output == 0 && raised.cacheRead == 0)
        return false;
    figures = raised;
    return true;
}

}  // namespace kelvara
