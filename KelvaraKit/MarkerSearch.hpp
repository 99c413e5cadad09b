#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvara {

// Finds a short byte string in a large block. The log readers scan every byte of the logs
// for their marker, so this is the hottest loop of a cold read: sixteen candidate
// positions at a time are tested on three of the marker's bytes at once, and only the
// rare candidates left are compared in full.
class MarkerSearch {
  public:
    explicit MarkerSearch(std::string_view marker) : marker_(marker) {}

    // The first occurrence in [from, end), or nullptr. The marker must not be empty.
    const char* find(const char* from, const char* end) const {
        const std::size_t length = marker_.size();
        if (length == 0 || static_cast<std::size_t>(end - from) < length)
            return nullptr;
#if defined(__SSE2__)
        if (length >= 3) {
            const __m128i first = _mm_set1_epi8(marker_[0]);
            const __m128i second = _mm_set1_epi8(marker_[1]);
            const __m128i last = _mm_set1_epi8(marker_[length - 1]);
            const char* p = from;
            // Each step reads 16 bytes starting at p, p + 1 and p + length - 1.
            for (; end - p >= static_cast<std::ptrdiff_t>(length + 15); p += 16) {
                __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
                __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length - 1));
                __m128i hits = _mm_and_si128(
                    _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                    _mm_cmpeq_epi8(c, last));
                for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0;
                     mask &= mask - 1) {
                    const char* candidate = p + __builtin_ctz(mask);
                    if (std::memcmp(candidate + 1, marker_.data() + 1, length - 2) == 0) {
                        return candidate;
                    }
                }
            }
            from = p;
            if (static_cast<std::size_t>(end - from) < length)
                return nullptr;
        }
#endif
        return static_cast<const char*>(::memmem(from, end - from, marker_.data(), length));
    }

  private:
    std::string_view marker_;
};

}  // namespace kelvara
