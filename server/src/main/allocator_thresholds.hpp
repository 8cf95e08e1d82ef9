#pragma once

namespace veloxa::main {

// Fixes glibc's thresholds for giving memory back: blocks of 256 KiB and more are mapped on their own, and a
// heap gives back its free top beyond 512 KiB. Called once at the start of the process, before any thread.
void fix_allocator_thresholds();

// From now on, every small block freed merges with the free memory around it at once, rather than waiting
// aside in glibc's fast bins for a block of its size: a heap of a thread that no longer allocates (a reading
// thread's, once its pass is over) gives back its free top only when a block freed merges into it, which
// blocks kept aside never do. Called once the server's first pass is over, whose reading is the fastest
// with them.
void merge_small_blocks_when_freed();

} // namespace veloxa::main
