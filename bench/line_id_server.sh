#!/usr/bin/env bash
# The real server over a home of Qwen, iFlow and Kimi transcripts (`ingest_bench generate-ids`), whose
# messages count once by their line id: its first start over an empty store, the idle server, a message
# rewritten under its id and a new one appended to a long session (counted once, and how soon), the same after
# a restart (the ids read before it are taken again from the session's bytes), a rewrite written while the
# server was down, and a rescan; after each, a dashboard's copy kept up by the event stream alone must equal
# /api/data. The corpus
# is never written: its sessions are linked into a temporary HOME, and the session written to is a copy of
# the corpus's longest Qwen session. The temporary HOME is removed on every exit.
#   bench/line_id_server.sh [release build folder, default build/release]
# Environment: CORPUS (a folder written by `ingest_bench generate-ids`; required), IDLE_SECONDS (default 20).
set -euo pipefail

build=${1:-build/release}
corpus=$(realpath "${CORPUS:?a folder written by ingest_bench generate-ids}")
idle_seconds=${IDLE_SECONDS:-20}
startup_timeout_s=300

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"
bench_binaries "$build"
bench_home veloxa-line-ids

for folder in .qwen/tmp .iflow/projects .kimi/sessions .kimi-code/sessions; do
    [[ -d $corpus/$folder ]] || continue
    mkdir -p "$home/$folder"
    for entry in "$corpus/$folder"/*; do
        ln -s "$entry" "$home/$folder/"
    done
done
longest=$(find "$corpus/.qwen/tmp" -name 'session-*.jsonl' -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2)
session=$home/.qwen/tmp/probe/chats/session-probe.jsonl
mkdir -p "$(dirname "$session")"
cp "$longest" "$session"
echo "written to: a copy of $(basename "$longest"), $(($(stat -c %s "$session") / 1000000)) MB"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
resident() { awk '/^VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
today_count() { curl -s "$1/api/live" | grep -o '"n":[0-9]*' | head -n 1 | cut -d: -f2; }
ticks_per_second=$(getconf CLK_TCK)

# Appends to the long session a rewrite (grown figures, today's time) of one of its messages, then a new
# message; waits until /api/live counts something, then a further 1.5 s, and says how many were counted.
rewritten=0
append_rewrite_and_new() {
    local label=$1 count stamp id appended_ns counted_ms
    count=$(today_count "$base")
    stamp=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
    rewritten=$((rewritten + 1))
    id=$(grep -o '"id":"[0-9a-f-]\{36\}","timestamp":"[^"]*","type":"gemini"' "$longest" | sed -n "${rewritten}p" | cut -d'"' -f4)
    printf '{"id":"%s","timestamp":"%s","type":"gemini","tokens":{"input":900,"output":%d},"model":"qwen3-coder-plus"}\n{"id":"new-%s-%d","timestamp":"%s","type":"gemini","tokens":{"input":100,"output":1},"model":"qwen3-coder-plus"}\n' \
        "$id" "$stamp" "$rewritten" "$label" "$rewritten" "$stamp" >>"$session"
    appended_ns=$(now_ns)
    while [[ $(today_count "$base") == "$count" ]]; do
        if (($(now_ns) - appended_ns > 120000000000)); then
            echo "$label: not counted within 120 s" >&2
            exit 1
        fi
        sleep 0.01
    done
    counted_ms=$((($(now_ns) - appended_ns) / 1000000))
    sleep 1.5
    echo "$label: counted after ${counted_ms} ms; $(($(today_count "$base") - count)) of the 2 lines counted (1 is right)"
}

# The stream's copy of the records (`follow_stream`, server_run.sh), started after each start, must show
# after each step the same sums per assistant as /api/data (at most 20 s later).
data_sums() { curl -s "$base/api/data" | json_sums; }
stream_matches_data() {
    local deadline=$((SECONDS + 20)) data copy
    data=$(data_sums)
    while copy=$(cat "$follower_sums" 2>/dev/null || true); [[ $copy != "$data" ]] && ((SECONDS < deadline)); do
        sleep 0.2
    done
    if [[ $copy != "$data" ]]; then
        echo "$1: the stream's copy holds" >&2
        echo "$copy" >&2
        echo "but /api/data" >&2
        echo "$data" >&2
        exit 1
    fi
    echo "$1: the stream's copy equals /api/data ($(awk '{n += $2} END {print n}' <<<"$data") records)"
}

idle() {
    local before after
    before=$(cpu_ticks "$server_pid")
    sleep "$idle_seconds"
    after=$(cpu_ticks "$server_pid")
    awk -v t=$((after - before)) -v hz="$ticks_per_second" -v s="$idle_seconds" -v rss="$(resident "$server_pid")" \
        'BEGIN { printf "idle over %d s: CPU %.3f s, %.2f %% of one core; resident %s\n", s, t / hz, 100 * t / hz / s, rss }'
}

echo "== first start, empty store"
bench_start_server "$startup_timeout_s"
grep -E '^(scanning|ready: )' "$log" || true
echo "\"ready:\" after ${ready_ms} ms, first /api/live answer after ${answered_ms} ms; resident $(resident "$server_pid")"
follow_stream
sleep 15 # past the discovery run 12 s after start-up
idle
append_rewrite_and_new "live"
stream_matches_data "live"
bench_stop_server

echo "== restart over the stored home"
bench_start_server "$startup_timeout_s"
grep -E '^(scanning|incremental|ready: )' "$log" || true
echo "\"ready:\" after ${ready_ms} ms, first /api/live answer after ${answered_ms} ms; resident $(resident "$server_pid")"
follow_stream
sleep 15
idle
append_rewrite_and_new "live after the restart (the session's ids taken again from its bytes first)"
stream_matches_data "live after the restart"
echo "resident $(resident "$server_pid")"
count=$(today_count "$base")
bench_stop_server

echo "== restart, the session grown while the server was down by a rewrite of one of its messages"
stamp=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
rewritten=$((rewritten + 1))
id=$(grep -o '"id":"[0-9a-f-]\{36\}","timestamp":"[^"]*","type":"gemini"' "$longest" | sed -n "${rewritten}p" | cut -d'"' -f4)
printf '{"id":"%s","timestamp":"%s","type":"gemini","tokens":{"input":900,"output":7},"model":"qwen3-coder-plus"}\n' \
    "$id" "$stamp" >>"$session"
bench_start_server "$startup_timeout_s"
grep -E '^(scanning|incremental|ready: )' "$log" || true
echo "\"ready:\" after ${ready_ms} ms; $(($(today_count "$base") - count)) of the rewrite counted (0 is right)"
follow_stream
append_rewrite_and_new "live after the second restart"
stream_matches_data "live after the second restart"

echo "== rescan"
rescan_ns=$(now_ns)
curl -s -X POST "$base/api/rescan" >/dev/null
append_rewrite_and_new "live after the rescan (the whole home read again first)"
echo "rescan to counted: $((($(now_ns) - rescan_ns) / 1000000)) ms"
stream_matches_data "live after the rescan"
idle
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"
