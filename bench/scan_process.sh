#!/usr/bin/env bash
# Times `veloxa-server --scan` as a whole process over a generated corpus (ingest_bench generate), page cache
# warm: wall time, CPU-seconds and peak resident memory from /usr/bin/time, then hyperfine's runs when it is
# installed (Debian: apt-get install hyperfine). The printed records go to /dev/null.
#   bench/scan_process.sh build/release /tmp/vx-corpus [runs]
set -euo pipefail
build=${1:?build directory}
corpus=${2:?corpus folder made by ingest_bench generate}
runs=${3:-5}
server="$build/server/veloxa-server"

find "$corpus" -type f -name '*.jsonl' -exec cat {} + >/dev/null # warm the page cache
for _ in $(seq "$runs"); do
  env -i HOME="$corpus" PATH=/usr/bin:/bin /usr/bin/time -f "%e s wall, %U s user, %S s system, %M KB peak" \
    "$server" --scan 2>&1 >/dev/null | tail -1
done
if command -v hyperfine >/dev/null; then
  env -i HOME="$corpus" PATH=/usr/bin:/bin hyperfine -N --warmup 1 --runs "$runs" --output=null "$server --scan"
fi
