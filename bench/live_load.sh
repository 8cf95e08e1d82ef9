#!/usr/bin/env bash
# Load on loopback against the real server holding a million stored records: seeds a temporary HOME with
# `startup_bench --make`, starts veloxa-server there on a port the system picks, reports how long it took
# to answer /api/live, then runs wrk on /api/live and on /api/data (each answer written anew from the
# records) and stops the server. The temporary HOME is removed on every exit; the real HOME is never used.
#   bench/live_load.sh [release build folder, default build/release]
# Environment: RECORDS (default 1000000); WRK_LIVE_ONE, WRK_LIVE and WRK_DATA (wrk options, defaults below).
set -euo pipefail

build=${1:-build/release}
records=${RECORDS:-1000000}
wrk_live_one=${WRK_LIVE_ONE:--t1 -c1 -d5s}
wrk_live=${WRK_LIVE:--t2 -c32 -d10s}
wrk_data=${WRK_DATA:--t2 -c8 -d10s --timeout 30s}
startup_timeout_s=120

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"
bench_binaries "$build"
if ! command -v wrk >/dev/null; then
    echo "wrk is not installed; on Debian: sudo apt-get install -y wrk" >&2
    exit 1
fi
if ! command -v curl >/dev/null; then
    echo "curl is not installed; on Debian: sudo apt-get install -y curl" >&2
    exit 1
fi
bench_home veloxa-live-load

echo "== seeding $records records"
"$bench_bin" --make "$home" "$records"

bench_start_server "$startup_timeout_s"

echo "== start-up"
grep -E '^(scanning|ready: )' "$log" || true
echo "first answer of /api/live after ${answered_ms} ms (from the start of the process)"
echo "server resident memory: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"

echo "== first /api/data"
curl -s -o /dev/null -w 'status %{http_code}, %{size_download} bytes in %{time_total} s\n' "$base/api/data"
echo "server resident memory: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"

# One connection: each latency is one request's time in the server plus the loopback round trip.
echo "== wrk $wrk_live_one $base/api/live"
# shellcheck disable=SC2086 # the options are meant to split
wrk $wrk_live_one --latency "$base/api/live"

echo "== wrk $wrk_live $base/api/live"
# shellcheck disable=SC2086
wrk $wrk_live --latency "$base/api/live"

echo "== wrk $wrk_data $base/api/data"
# shellcheck disable=SC2086
wrk $wrk_data --latency "$base/api/data"
echo "server resident memory: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"
