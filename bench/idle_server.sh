#!/usr/bin/env bash
# The real server left alone over a home of transcripts: how long it takes to listen, how much CPU it uses
# per second while nothing is written, how much memory it holds before a dashboard asks for /api/data and
# after, and how soon a line appended to a transcript is counted by /api/live. The home is a copy-free view
# of CORPUS (its .claude and .codex folders are linked into a temporary HOME, so the corpus itself is never
# written to); with RECORDS, a store of that many records in random time order is seeded first. With
# RESTART=1 the server first stores the home (its first start), is stopped, and the start measured is the
# next one, over a store that already holds everything: the start of a server that has been running. The
# appended line is timed APPENDS times, each at another moment of the ingest loop's one-second cadence. The
# temporary HOME is removed on every exit.
#   bench/idle_server.sh [release build folder, default build/release]
# Environment: CORPUS (a folder holding .claude and/or .codex, e.g. written by `ingest_bench generate` or
# `idle_bench files`; default none), RECORDS (default 0), RESTART (default 0), IDLE_SECONDS (default 30),
# APPENDS (default 10).
set -euo pipefail

build=${1:-build/release}
corpus=${CORPUS:-}
records=${RECORDS:-0}
idle_seconds=${IDLE_SECONDS:-30}
restart=${RESTART:-0}
appends=${APPENDS:-10}
startup_timeout_s=300

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"
bench_binaries "$build"
bench_home veloxa-idle

if ((records > 0)); then
    echo "== seeding $records records in random time order"
    "$bench_bin" --make "$home" "$records" | tail -n 2
fi
# The appended line goes to a transcript of our own, so the corpus stays as it was.
probe=$home/.claude/projects/-idle-probe/probe.jsonl
if [[ -n $corpus ]]; then
    corpus=$(realpath "$corpus")
    bench_link_corpus "$corpus"
fi
mkdir -p "$(dirname "$probe")"
: >"$probe"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
resident() {
    awk '/^VmRSS/ {rss = $2} /^RssAnon/ {anon = $2} /^RssFile/ {file = $2}
         END {printf "%.1f MiB (anonymous %.1f, files %.1f)\n", rss / 1024, anon / 1024, file / 1024}' "/proc/$1/status"
}
# Sets today_n to today's record count of /api/live. The shell asks on a connection of its own, so that a
# look costs no program start and the time counted is the server's, not the poller's.
today_count() {
    local fd reply
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&"$fd"
    IFS= read -r -d '' -t 5 -u "$fd" reply || true
    exec {fd}<&-
    today_n=
    if [[ $reply =~ \"today\":\{[^}]*\"n\":([0-9]+) ]]; then
        today_n=${BASH_REMATCH[1]}
    fi
}
# Waits $1 seconds without starting a program: a read that nothing ever answers.
exec {never_fd}<> <(:)
pause() { read -r -t "$1" -u "$never_fd" || true; }

if ((restart)); then
    echo "== first start (stores the home)"
    bench_start_server "$startup_timeout_s"
    grep -E '^(scanning|incremental|ready: )' "$log" || true
    # Past the first loop passes, so that everything read is stored.
    sleep 3
    bench_stop_server
fi
bench_start_server "$startup_timeout_s"

echo "== start-up"
grep -E '^(scanning|incremental|ready: )' "$log" || true
echo "from the start of the process: \"ready:\" line after ${ready_ms} ms, \"serving on\" after ${serving_ms} ms," \
    "first answer of /api/live after ${answered_ms} ms"

# Let the loop's first passes settle and the discovery run that starts 12 s after start-up end, then measure
# the idle server.
sleep 15
ticks_per_second=$(getconf CLK_TCK)
before=$(cpu_ticks "$server_pid")
sleep "$idle_seconds"
after=$(cpu_ticks "$server_pid")
echo "== idle over ${idle_seconds} s"
awk -v t=$((after - before)) -v hz="$ticks_per_second" -v s="$idle_seconds" \
    'BEGIN { printf "CPU %.3f s in %d s: %.2f %% of one core\n", t / hz, s, 100 * t / hz / s }'
echo "resident memory before any /api/data: $(resident "$server_pid")"

echo "== a line appended to a transcript, until /api/live counts it (${appends} times)"
counted_ms=()
for ((k = 0; k < appends; k++)); do
    today_count
    count=$today_n
    # Each line its own usage: two equal records would be one in the store.
    stamp=$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)
    appended_us=${EPOCHREALTIME/./}
    printf '{"type":"assistant","timestamp":"%s","cwd":"/idle","message":{"id":"msg_idle%d","model":"claude-x","usage":{"input_tokens":%d,"output_tokens":5}},"requestId":"req_idle%d"}\n' \
        "$stamp" "$k" $((10 + k)) "$k" >>"$probe"
    until today_count; [[ -n $today_n && $today_n != "$count" ]]; do
        if ((${EPOCHREALTIME/./} - appended_us > 10000000)); then
            echo "not counted within 10 s" >&2
            exit 1
        fi
        pause 0.002
    done
    counted_ms+=($(((${EPOCHREALTIME/./} - appended_us) / 1000)))
    # The next line comes at another moment of the loop's cadence.
    printf -v wait_s '0.%03d' $((RANDOM % 1000))
    pause "$wait_s"
done
sorted=$(printf '%s\n' "${counted_ms[@]}" | sort -n | tr '\n' ' ')
read -r -a sorted_ms <<<"$sorted"
echo "counted after (ms, in order): ${counted_ms[*]}"
echo "median ${sorted_ms[$((${#sorted_ms[@]} / 2))]} ms, slowest ${sorted_ms[-1]} ms"

echo "== a dashboard asks for /api/data"
data_started_ns=$(now_ns)
data_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$base/api/data")
echo "first /api/data: ${data_bytes} bytes in $((($(now_ns) - data_started_ns) / 1000000)) ms;" \
    "resident memory after: $(resident "$server_pid")"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"
