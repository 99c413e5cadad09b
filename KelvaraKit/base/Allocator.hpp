#pragma once

namespace kelvara {

// Call first thing in main(), before any thread starts. Large blocks (the buffers of a
// very long log line, the decoded lines of the first read's threads) then go back to the
// system when freed, instead of staying in the allocator's per-thread pools: a cold read
// of a large home peaks at half the memory.
void tuneAllocator();

// Gives the pages of freed memory back to the system, in every thread's pool. The first read
// of a large home frees tens of megabytes of buffers that a long-running process would
// otherwise keep resident all day. Costs a walk over the free lists: call it after such a
// read, not every cycle.
void returnFreedMemory();

}  // namespace kelvara
