#!/usr/bin/env bash
# Counts a generated corpus of a real user's scale the way a user meets it and compares every total with what
# the corpus's writer meant (each Claude Code response and each Codex turn once, `ingest_bench generate`'s
# "counted once:" lines): `--scan`, the real server's first start into an empty store, a streamed response and
# Codex turns appended while it runs (a response split over two passes, a repeated running total), a restart
# with a line of that response written again while it was down, a rescan, and `--scan` once more; beside
# /api/data, a dashboard's copy of the records kept up by the event stream alone must show the same. Each step
# prints its records and sums per assistant next to the expected ones; the script ends with status 1 at the
# first step that differs. The corpus is written into a temporary HOME that is removed on every exit.
# With `long`, the corpus is one Claude Code session of MB and one Codex rollout of half that (the transcripts
# that are read in pieces) in place of a user's folders.
#   bench/count_check.sh [release build folder, default build/release] [MB, default 1000] [long]
set -euo pipefail

build=${1:-build/release}
megabytes=${2:-1000}
kind=${3:-folders}
startup_timeout_s=300

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"
bench_binaries "$build"
ingest_bin=$(realpath "$build/bench/ingest_bench")
bench_home veloxa-count-check

echo "== writing about $megabytes MB"
if [[ $kind == long ]]; then
    "$ingest_bin" generate-long "$home" "$megabytes" "$((megabytes / 2))" >"$home/figures.txt"
else
    "$ingest_bin" generate "$home" "$megabytes" >"$home/figures.txt"
fi
head -n 1 "$home/figures.txt"
read_expected "$home/figures.txt"

# Sums per assistant of the store's table (those of a JSON reply: `json_sums`, server_run.sh).
store_sums() {
    python3 -c '
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=30)
for row in db.execute("SELECT a, count(*), sum(i), sum(o), sum(c) FROM records GROUP BY a ORDER BY a"): print(*row)' "$1"
}
failed=0
compare() { # step, then the sums as "agent records input output cached" lines
    local step=$1 sums=$2 agent want got
    for agent in 1 2; do
        want=${expected[$agent]}
        got=$(awk -v a="$agent" '$1 == a {print $2, $3, $4, $5}' <<<"$sums")
        if [[ $got == "$want" ]]; then
            printf '%-34s agent %s: %s (records, input, output, cached) as written\n' "$step" "$agent" "$got"
        else
            printf '%-34s agent %s: %s, but the corpus means %s\n' "$step" "$agent" "${got:-nothing}" "$want"
            failed=1
        fi
    done
    if [[ $(awk '$1 != 1 && $1 != 2' <<<"$sums") ]]; then
        echo "$step: records of another assistant: $sums"
        failed=1
    fi
    ((failed == 0)) || exit 1
}
store=$home/.veloxa/veloxa.db
# Waits until the sums that the command after $1 and $2 prints equal the expected ones (at most $1 s), then
# compares them under name $2.
wait_sums() {
    local deadline=$((SECONDS + $1)) step=$2 sums
    shift 2
    while :; do
        sums=$("$@" 2>/dev/null || true)
        local matches=1 agent
        for agent in 1 2; do
            [[ $(awk -v a="$agent" '$1 == a {print $2, $3, $4, $5}' <<<"$sums") == "${expected[$agent]}" ]] || matches=0
        done
        ((matches || SECONDS >= deadline)) && break
        sleep 0.2
    done
    compare "$step" "$sums"
}
wait_store() { wait_sums "$1" "$2" store_sums "$store"; }
# /api/data holds the last 365 days, and the corpus's times lie in 2026: once its start is older, only the
# store and `--scan` can show all of it.
in_dashboard_window() { (($(date +%s) * 1000 - 365 * 86400000 < 1767225600000)); }
data_sums() {
    if in_dashboard_window; then
        compare "$1" "$(curl -s "$base/api/data" | json_sums)"
    else
        echo "$1: skipped, the corpus is older than the dashboard's 365 days"
    fi
}
# Waits for the stream's copy of the records (`follow_stream`, server_run.sh) to reach the expected sums.
stream_sums() {
    if in_dashboard_window; then
        wait_sums 20 "$1" cat "$follower_sums"
    else
        echo "$1: skipped, the corpus is older than the dashboard's 365 days"
    fi
}
scan_sums() { env -i HOME="$home" PATH=/usr/bin:/bin "$server_bin" --scan 2>/dev/null | json_sums; }

compare "--scan" "$(scan_sums)"

echo "== the real server"
bench_start_server "$startup_timeout_s"
grep -E '^ready: ' "$log"
compare "first start: the store" "$(store_sums "$store")"
data_sums "first start: /api/data"
follow_stream
stream_sums "first start: the stream's copy"

# New usage while it runs: a response streamed over two passes (the second line shows more output), and a
# Codex rollout with a turn, the same running total sent again, and another turn.
now_iso() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }
claude_file=$home/.claude/projects/-home-dev-work-count-check/live.jsonl
codex_file=$home/.codex/sessions/2026/12/31/rollout-2026-12-31T00-00-00-00000000-0000-4000-8000-000000000001.jsonl
mkdir -p "$(dirname "$claude_file")" "$(dirname "$codex_file")"
response_line() { # output
    printf '{"cwd":"/home/dev/work/count-check","sessionId":"count-check","type":"assistant","timestamp":"%s","requestId":"req_011CcountCheck","message":{"id":"msg_01countCheck","role":"assistant","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":7,"cache_creation_input_tokens":11,"cache_read_input_tokens":1300,"output_tokens":%d}}}\n' "$response_time" "$1"
}
token_count_line() { # total, last
    printf '{"timestamp":"%s","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":%d,"cached_input_tokens":0,"output_tokens":0,"total_tokens":%d},"last_token_usage":{"input_tokens":%d,"cached_input_tokens":%d,"output_tokens":%d,"total_tokens":%d}}}}\n' \
        "$(now_iso)" "$1" "$1" "$2" "$(($2 / 2))" "$(($2 / 10))" "$2"
}
response_time=$(now_iso)
response_line 3 >"$claude_file"
printf '{"timestamp":"%s","type":"session_meta","payload":{"cwd":"/home/dev/work/count-check","model_provider":"openai"}}\n' "$(now_iso)" >"$codex_file"
token_count_line 4000 4000 >>"$codex_file"
add_expected 1 1 4000 400 2000
add_expected 2 1 1318 3 1300
wait_store 20 "live: first lines"
sleep 1.5
response_line 90 >>"$claude_file"
token_count_line 4000 4000 >>"$codex_file"
token_count_line 6500 2500 >>"$codex_file"
add_expected 1 1 2500 250 1250
add_expected 2 0 0 87 0
wait_store 20 "live: the response grown"
data_sums "live: /api/data"
stream_sums "live: the stream's copy"

echo "== restart, with the response's last line written again while the server was down"
bench_stop_server
response_line 90 >>"$claude_file"
bench_start_server "$startup_timeout_s"
grep -E '^(incremental|ready: )' "$log" || true
sleep 3
wait_store 5 "restart: the store"
data_sums "restart: /api/data"
follow_stream
stream_sums "restart: the stream's copy"

echo "== rescan"
curl -s -X POST "$base/api/rescan" >/dev/null
# A turn written after the rescan is counted only by a pass that began after it; a little later everything
# read again has been stored too.
token_count_line 7000 500 >>"$codex_file"
add_expected 1 1 500 50 250
wait_store 60 "rescan: a new turn"
sleep 5
wait_store 0 "rescan: the store"
data_sums "rescan: /api/data"
stream_sums "rescan: the stream's copy"
bench_stop_server

compare "--scan of the grown home" "$(scan_sums)"
echo "every total is what the corpus means"
