#include "Allocator.hpp"

#include <malloc.h>

namespace kelvara {

void tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace kelvara
