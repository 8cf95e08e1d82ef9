// glibc adapts its thresholds to the program: each time a mapped block is freed, blocks up to its size are
// taken from the heaps from then on, and a heap keeps up to twice that size free at its top. A first pass over
// gigabytes frees blocks of several MiB (the response index as it grows, a large file's records), after which
// each reading thread's heap kept what its results had once needed: about 25 MiB over eight threads for 5 GB
// of transcripts, 2 MiB of it in use. Fixed thresholds give that back as the pass goes.
#include "main/allocator_thresholds.hpp"

#include <malloc.h>

namespace veloxa::main {
namespace {

constexpr int mapped_block_bytes = 256 * 1024;
constexpr int kept_free_top_bytes = 512 * 1024;

} // namespace

void fix_allocator_thresholds()
{
    mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
    mallopt(M_TRIM_THRESHOLD, kept_free_top_bytes);
}

void merge_small_blocks_when_freed() { mallopt(M_MXFAST, 0); }

} // namespace veloxa::main
