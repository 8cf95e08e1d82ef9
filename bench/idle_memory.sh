#!/usr/bin/env bash
# How much memory the real server keeps once it is idle over a home of transcripts: resident a while after
# its first start, after a dashboard's /api/data, and after a rescan (every transcript read again). The home
# is a copy-free view of CORPUS (its .claude and .codex folders linked into a temporary HOME, which is
# removed on every exit). With MALLOC_STATS=1 the allocator's own figures (glibc's malloc_stats, through
# gdb) go to the report after each look: the bytes in use against those its heaps hold.
#   bench/idle_memory.sh [release build folder, default build/release]
# Environment: CORPUS (a folder holding .claude and/or .codex, e.g. written by `idle_bench files`; required),
# SETTLE_SECONDS (how long the server is left alone before each look, default 60), MALLOC_STATS (default 0).
set -euo pipefail

build=${1:-build/release}
corpus=${CORPUS:?set CORPUS to a folder holding .claude and/or .codex}
settle_seconds=${SETTLE_SECONDS:-60}
malloc_stats=${MALLOC_STATS:-0}
startup_timeout_s=300

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"
bench_binaries "$build"
bench_home veloxa-memory

corpus=$(realpath "$corpus")
bench_link_corpus "$corpus"

resident() {
    awk '/^VmRSS/ {rss = $2} /^RssAnon/ {anon = $2} /^RssFile/ {file = $2} /^VmHWM/ {peak = $2}
         END {printf "%.1f MiB (anonymous %.1f, files %.1f; peak %.1f)\n", rss / 1024, anon / 1024, file / 1024,
              peak / 1024}' "/proc/$1/status"
}
# The totals of glibc's malloc_stats: what the heaps hold from the system and what of it is in use.
allocator() {
    ((malloc_stats)) || return 0
    local mark
    mark=$(wc -l <"$log")
    gdb -p "$server_pid" -batch -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
    tail -n +$((mark + 1)) "$log" | awk '/^Total \(incl. mmap\):/ {total = 1; next}
        total && /system bytes/ {held = $4} total && /in use bytes/ {used = $5}
        /^Arena [0-9]+:/ {arenas++}
        END {if (held) printf "  allocator: %.1f MiB held, %.1f MiB in use, %d heaps\n",
             held / 1048576, used / 1048576, arenas}'
}

bench_start_server "$startup_timeout_s"
echo "== first start: \"ready:\" after ${ready_ms} ms, first answer of /api/live after ${answered_ms} ms"
sleep "$settle_seconds"
echo "idle ${settle_seconds} s after it: $(resident "$server_pid")"
allocator

data_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$base/api/data")
sleep 5
echo "== after /api/data (${data_bytes} bytes): $(resident "$server_pid")"
allocator

reset=$(curl -s -X POST "$base/api/rescan")
echo "== rescan: $reset"
sleep "$settle_seconds"
echo "idle ${settle_seconds} s after it: $(resident "$server_pid")"
allocator
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"
