/*
 * Searches a block of bytes for the leftmost occurrence of one marker, or of either of two, with
 * AVX2, SSE2 or plain memmem. The vector loops compare a marker's first, second and last byte at
 * many positions at once; positions that pass are compared in full, lowest first. A loop stops
 * where its loads would pass the end and hands the rest to the next narrower search: AVX2 to SSE2,
 * SSE2 to memmem. Markers shorter than three bytes go straight to the plain search. The processor
 * is asked once for the default choice, which later search objects share.
 */
#include "MarkerSearch.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVARA_X86 1
#endif

namespace kelvara {

namespace {

const char* plainFind(std::string_view marker, const char* from, const char* end) {
    // memmem finds an empty marker at the start of a block; here it is found nowhere. The length
    // test also answers for an empty block.
    if (marker.empty() || static_cast<std::size_t>(end - from) < marker.size())
        return nullptr;
    return static_cast<const char*>(::memmem(from, end - from, marker.data(), marker.size()));
}

const char* plainEither(std::string_view marker, std::string_view orMarker, const char* from,
                        const char* end) {
    // With the first marker at offset 100 and an orMarker of 8 bytes, the second search ends at
    // offset 108: a match at 99 ends at 107 and is found, one at 101 would end at 109 and is not
    // looked for.
    const char* first = plainFind(marker, from, end);
    // The other can only be found before the first one's end.
    const char* other =
        plainFind(orMarker, from, first == nullptr ? end : std::min(end, first + orMarker.size()));
    if (first == nullptr)
        return other;
    // Where both begin at the same place the pointers are equal. The result is a position only and
    // does not tell which marker was met.
    return other != nullptr && other < first ? other : first;
}

// The candidates of one block, as a bit mask, are checked in full.
inline const char* verify(std::string_view marker, const char* base, unsigned long long mask) {
    // mask & (mask - 1) clears the lowest set bit, so candidates come in ascending order and the
    // first match is the leftmost: binary 10100 gives offset 2, then offset 4. The loop condition
    // also keeps zero from __builtin_ctzll, whose result would be undefined.
    for (; mask != 0; mask &= mask - 1) {
        const char* candidate = base + __builtin_ctzll(mask);
        // The first and last byte have matched already, so the size - 2 bytes between them are
        // left. Callers pass markers of at least three bytes; for a single byte the subtraction
        // would wrap around.
        if (std::memcmp(candidate + 1, marker.data() + 1, marker.size() - 2) == 0)
            return candidate;
    }
    return nullptr;
}

// The candidates of one block for either marker, as a bit mask, are checked in full.
inline const char* verifyEither(std::string_view marker, std::string_view orMarker,
                                const char* base, unsigned long long mask) {
    for (; mask != 0; mask &= mask - 1) {
        const char* candidate = base + __builtin_ctzll(mask);
        // A set bit does not tell which marker's bytes matched, so both are compared from their
        // first byte. The callers' loops leave room for the longer marker behind every candidate.
        if (std::memcmp(candidate, marker.data(), marker.size()) == 0 ||
            std::memcmp(candidate, orMarker.data(), orMarker.size()) == 0) {
            return candidate;
        }
    }
    return nullptr;
}

#if KELVARA_X86

// 16 candidate positions per step: the baseline of every x86-64 processor.
const char* sse2Find(std::string_view marker, const char* from, const char* end) {
    const std::size_t length = marker.size();
    // The test needs a first, a second and a separate last byte, and verify relies on this minimum
    // too.
    if (length < 3)
        return plainFind(marker, from, end);
    const __m128i first = _mm_set1_epi8(marker[0]);
    const __m128i second = _mm_set1_epi8(marker[1]);
    const __m128i last = _mm_set1_epi8(marker[length - 1]);
    const char* p = from;
    // The last load takes 16 bytes from p + length - 1. A marker of 8 bytes therefore needs 23
    // bytes left, which is also just enough for a full compare at the last candidate, p + 15.
    for (; end - p >= static_cast<std::ptrdiff_t>(length + 15); p += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length - 1));
        __m128i hits =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                          _mm_cmpeq_epi8(c, last));
        // Bit i is set when all three bytes fit position p + i.
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) {
            if (const char* found = verify(marker, p, mask))
                return found;
        }
    }
    // Every position before p is ruled out, so the tail begins at p itself, and a marker reaching
    // over the end of the last block is still seen whole.
    return plainFind(marker, p, end);
}

// Both markers' three bytes at each of 16 positions: the two loads at the start are shared.
const char* sse2Either(std::string_view marker, std::string_view orMarker, const char* from,
                       const char* end) {
    const std::size_t length = marker.size();
    const std::size_t orLength = orMarker.size();
    if (length < 3 || orLength < 3)
        return plainEither(marker, orMarker, from, end);
    // The longer marker decides how far a step may read: with markers of 4 and 10 bytes a step
    // needs 25 bytes left, for the loads and for verifyEither alike.
    const std::size_t longest = std::max(length, orLength);
    const __m128i first = _mm_set1_epi8(marker[0]);
    const __m128i second = _mm_set1_epi8(marker[1]);
    const __m128i last = _mm_set1_epi8(marker[length - 1]);
    const __m128i orFirst = _mm_set1_epi8(orMarker[0]);
    const __m128i orSecond = _mm_set1_epi8(orMarker[1]);
    const __m128i orLast = _mm_set1_epi8(orMarker[orLength - 1]);
    const char* p = from;
    for (; end - p >= static_cast<std::ptrdiff_t>(longest + 15); p += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length - 1));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + orLength - 1));
        __m128i hits = _mm_or_si128(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                          _mm_cmpeq_epi8(c, last)),
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, orFirst), _mm_cmpeq_epi8(b, orSecond)),
                          _mm_cmpeq_epi8(d, orLast)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) {
            if (const char* found = verifyEither(marker, orMarker, p, mask))
                return found;
        }
    }
    return plainEither(marker, orMarker, p, end);
}

// The target attribute allows AVX2 instructions in this function alone, without raising what the
// rest of the file requires. It may run only on a processor that has them, which available()
// checks. It reads up to p + length + 31.
__attribute__((target("avx2"))) inline __m256i candidates(const char* p, std::size_t length,
                                                          __m256i first, __m256i second,
                                                          __m256i last) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + length - 1));
    return _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second)),
        _mm256_cmpeq_epi8(c, last));
}

// 64 candidate positions per step, with one test for the whole step.
__attribute__((target("avx2"))) const char* avx2Find(std::string_view marker, const char* from,
                                                     const char* end) {
    const std::size_t length = marker.size();
    if (length < 3)
        return plainFind(marker, from, end);
    const __m256i first = _mm256_set1_epi8(marker[0]);
    const __m256i second = _mm256_set1_epi8(marker[1]);
    const __m256i last = _mm256_set1_epi8(marker[length - 1]);
    const char* p = from;
    // The upper half's last load begins at p + 32 + length - 1 and takes 32 bytes, so a marker of
    // 8 bytes needs 71 bytes left.
    for (; end - p >= static_cast<std::ptrdiff_t>(length + 63); p += 64) {
        __m256i low = candidates(p, length, first, second, last);
        __m256i high = candidates(p + 32, length, first, second, last);
        __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) {
            // movemask returns an int, negative when its bit 31 is set. Cast to unsigned first, it
            // widens with zeros; otherwise a hit at position 31 would set all the bits of the
            // upper half.
            unsigned long long mask =
                static_cast<unsigned>(_mm256_movemask_epi8(low)) |
                (static_cast<unsigned long long>(static_cast<unsigned>(_mm256_movemask_epi8(high)))
                 << 32);
            if (const char* found = verify(marker, p, mask))
                return found;
        }
    }
    return sse2Find(marker, p, end);
}

// The order in bytes is fixed: first, second and last of the marker, then the same three of
// orMarker. Each marker needs its own load for the last byte, as the lengths may differ.
__attribute__((target("avx2"))) inline __m256i eitherCandidates(const char* p, std::size_t length,
                                                                std::size_t orLength,
                                                                const __m256i (&bytes)[6]) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + length - 1));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + orLength - 1));
    return _mm256_or_si256(_mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, bytes[0]),
                                                             _mm256_cmpeq_epi8(b, bytes[1])),
                                            _mm256_cmpeq_epi8(c, bytes[2])),
                           _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, bytes[3]),
                                                             _mm256_cmpeq_epi8(b, bytes[4])),
                                            _mm256_cmpeq_epi8(d, bytes[5])));
}

// 64 candidate positions per step for both markers, with one test for the whole step.
__attribute__((target("avx2"))) const char* avx2Either(std::string_view marker,
                                                       std::string_view orMarker, const char* from,
                                                       const char* end) {
    const std::size_t length = marker.size();
    const std::size_t orLength = orMarker.size();
    if (length < 3 || orLength < 3)
        return plainEither(marker, orMarker, from, end);
    const std::size_t longest = std::max(length, orLength);
    const __m256i bytes[6] = {
        _mm256_set1_epi8(marker[0]),          _mm256_set1_epi8(marker[1]),
        _mm256_set1_epi8(marker[length - 1]), _mm256_set1_epi8(orMarker[0]),
        _mm256_set1_epi8(orMarker[1]),        _mm256_set1_epi8(orMarker[orLength - 1])};
    const char* p = from;
    for (; end - p >= static_cast<std::ptrdiff_t>(longest + 63); p += 64) {
        __m256i low = eitherCandidates(p, length, orLength, bytes);
        __m256i high = eitherCandidates(p + 32, length, orLength, bytes);
        __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) {
            unsigned long long mask =
                static_cast<unsigned>(_mm256_movemask_epi8(low)) |
                (static_cast<unsigned long long>(static_cast<unsigned>(_mm256_movemask_epi8(high)))
                 << 32);
            if (const char* found = verifyEither(marker, orMarker, p, mask))
                return found;
        }
    }
    return sse2Either(marker, orMarker, p, end);
}

// The order matters: best() takes the front entry, so a faster implementation has to stand before
// the slower ones. The AVX2 entry is listed only after the processor has confirmed it.
std::vector<MarkerSearch::Implementation> available() {
    std::vector<MarkerSearch::Implementation> all;
    if (__builtin_cpu_supports("avx2"))
        all.push_back({"avx2", &avx2Find, &avx2Either});
    all.push_back({"sse2", &sse2Find, &sse2Either});
    all.push_back({"memmem", &plainFind, &plainEither});
    return all;
}

#else

std::vector<MarkerSearch::Implementation> available() {
    return {{"memmem", &plainFind, &plainEither}};
}

#endif

// The static is set up once, even when threads arrive together, and the reference stays valid for
// the rest of the run.
const MarkerSearch::Implementation& best() {
    static const MarkerSearch::Implementation chosen = available().front();
    return chosen;
}

}  // namespace

// Exactly one of the two pointers is set, and find() chooses by whether findEither_ is null. The
// markers are kept as views, so their bytes must outlive this object.
MarkerSearch::MarkerSearch(std::string_view marker, std::string_view orMarker)
    : marker_(marker), orMarker_(orMarker) {
    if (orMarker.empty()) {
        find_ = best().find;
    } else {
        findEither_ = best().findEither;
    }
}

std::vector<MarkerSearch::Implementation> MarkerSearch::implementations() {
    return available();
}

}  // namespace kelvara
