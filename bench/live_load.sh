#!/usr/bin/env bash
# Load on loopback against the real server holding a million stored records: seeds a temporary HOME with
# `startup_bench --make`, starts veloxa-server there on a port the system picks, reports how long it took
# to answer /api/live, then runs wrk on /api/live and on /api/data (its records array cached by a first
# request) and stops the server. The temporary HOME is removed on every exit; the real HOME is never used.
#   bench/live_load.sh [release build folder, default build/release]
# Environment: RECORDS (default 1000000); WRK_LIVE_ONE, WRK_LIVE and WRK_DATA (wrk options, defaults below).
set -euo pipefail

build=${1:-build/release}
records=${RECORDS:-1000000}
wrk_live_one=${WRK_LIVE_ONE:--t1 -c1 -d5s}
wrk_live=${WRK_LIVE:--t2 -c32 -d10s}
wrk_data=${WRK_DATA:--t2 -c8 -d10s --timeout 30s}
startup_timeout_s=120

server_bin=$build/server/veloxa-server
bench_bin=$build/bench/startup_bench
for binary in "$server_bin" "$bench_bin"; do
    if [[ ! -x $binary ]]; then
        echo "missing $binary: build Release with -DVELOXA_BUILD_BENCH=ON first" >&2
        exit 1
    fi
done
if ! command -v wrk >/dev/null; then
    echo "wrk is not installed; on Debian: sudo apt-get install -y wrk" >&2
    exit 1
fi
if ! command -v curl >/dev/null; then
    echo "curl is not installed; on Debian: sudo apt-get install -y curl" >&2
    exit 1
fi
server_bin=$(realpath "$server_bin")
bench_bin=$(realpath "$bench_bin")

home=$(mktemp -d "${TMPDIR:-/tmp}/veloxa-live-load-XXXXXX")
server_pid=
cleanup() {
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf -- "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== seeding $records records"
"$bench_bin" --make "$home" "$records"

now_ns() { date +%s%N; }

# A clean environment: every per-user path of the server points into the temporary HOME.
mkdir -p "$home/tmp" "$home/.local/share"
log=$home/server.log
started_ns=$(now_ns)
(
    cd "$home"
    exec env -i PATH="$PATH" HOME="$home" TMPDIR="$home/tmp" XDG_DATA_HOME="$home/.local/share" \
        XDG_DATA_DIRS="$home/.local/share" LANG=C.UTF-8 "$server_bin" --port 0
) 2>"$log" >/dev/null &
server_pid=$!

# The port is the one the "serving on" line names; then wait for the first answer of /api/live.
port=
deadline_ns=$((started_ns + startup_timeout_s * 1000000000))
while :; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "the server ended before answering; its log:" >&2
        cat "$log" >&2
        exit 1
    fi
    if (($(now_ns) > deadline_ns)); then
        echo "no answer within ${startup_timeout_s} s; the server's log:" >&2
        cat "$log" >&2
        exit 1
    fi
    if [[ -z $port ]]; then
        port=$(sed -n 's|^serving on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$log" | head -n 1)
    fi
    if [[ -n $port ]] &&
        [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/live" || true) == 200 ]]; then
        break
    fi
    sleep 0.01
done
answered_ns=$(now_ns)
base=http://127.0.0.1:$port

echo "== start-up"
grep -E '^(scanning|ready: )' "$log" || true
echo "first answer of /api/live after $(((answered_ns - started_ns) / 1000000)) ms (from the start of the process)"
echo "server resident memory: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"

echo "== first /api/data (builds the records array)"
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
