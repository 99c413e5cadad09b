#pragma once

namespace kelvara {

// Call first thing in main(), before any thread starts. Large blocks (the buffers of a
// very long log line, the decoded lines of the first read's threads) then go back to the
// system when freed, instead of staying in the allocator's per-thread pools: a cold read
// of a large home peaks at half the memory.
void tuneAllocator();

}  // namespace kelvara
