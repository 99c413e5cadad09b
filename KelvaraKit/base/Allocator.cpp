/*
 * Adjusts glibc's malloc for large, short-lived buffers.
 */
#include "Allocator.hpp"

#include <malloc.h>

namespace kelvara {

void tuneAllocator() {
    // 4 MiB; setting it also stops glibc from moving the threshold itself.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void returnFreedMemory() {
    malloc_trim(0);
}

}  // namespace kelvara
