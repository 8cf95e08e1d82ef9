#pragma once

namespace veloxa::main {

// Fixes glibc's thresholds for giving memory back: blocks of 256 KiB and more are mapped on their own, and a
// heap gives back its free top beyond 512 KiB. Called once at the start of the process, before any thread.
void fix_allocator_thresholds();

} // namespace veloxa::main
