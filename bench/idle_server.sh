#!/usr/bin/env bash
# The real server left alone over a home of transcripts: how long it takes to listen, how much CPU it uses
# per second while nothing is written, how much memory it holds before a dashboard asks for /api/data and
# after, and how soon a line appended to a transcript is counted by /api/live. The home is a copy-free view
# of CORPUS (its .claude and .codex folders are linked into a temporary HOME, so the corpus itself is never
# written to); with RECORDS, a store of that many records in random time order is seeded first. With
# RESTART=1 the server first stores the home (its first start), is stopped, and the start measured is the
# next one, over a store that already holds everything: the start of a server that has been running. The
# temporary HOME is removed on every exit.
#   bench/idle_server.sh [release build folder, default build/release]
# Environment: CORPUS (a folder holding .claude and/or .codex, e.g. written by `ingest_bench generate` or
# `idle_bench files`; default none), RECORDS (default 0), RESTART (default 0), IDLE_SECONDS (default 30).
set -euo pipefail

build=${1:-build/release}
corpus=${CORPUS:-}
records=${RECORDS:-0}
idle_seconds=${IDLE_SECONDS:-30}
restart=${RESTART:-0}
startup_timeout_s=300

server_bin=$build/server/veloxa-server
bench_bin=$build/bench/startup_bench
for binary in "$server_bin" "$bench_bin"; do
    if [[ ! -x $binary ]]; then
        echo "missing $binary: build Release with -DVELOXA_BUILD_BENCH=ON first" >&2
        exit 1
    fi
done
server_bin=$(realpath "$server_bin")
bench_bin=$(realpath "$bench_bin")

home=$(mktemp -d "${TMPDIR:-/tmp}/veloxa-idle-XXXXXX")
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

if ((records > 0)); then
    echo "== seeding $records records in random time order"
    "$bench_bin" --make "$home" "$records" | tail -n 2
fi
# The appended line goes to a transcript of our own, so the corpus stays as it was.
probe=$home/.claude/projects/-idle-probe/probe.jsonl
if [[ -n $corpus ]]; then
    corpus=$(realpath "$corpus")
    [[ -d $corpus/.codex ]] && ln -s "$corpus/.codex" "$home/.codex"
    if [[ -d $corpus/.claude/projects ]]; then
        mkdir -p "$home/.claude/projects"
        for project in "$corpus/.claude/projects"/*; do
            ln -s "$project" "$home/.claude/projects/"
        done
    fi
fi
mkdir -p "$(dirname "$probe")" "$home/tmp" "$home/.local/share"
: >"$probe"

now_ns() { date +%s%N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
resident() {
    awk '/^VmRSS/ {rss = $2} /^RssAnon/ {anon = $2} /^RssFile/ {file = $2}
         END {printf "%.1f MiB (anonymous %.1f, files %.1f)\n", rss / 1024, anon / 1024, file / 1024}' "/proc/$1/status"
}
today_count() { curl -s "$1/api/live" | grep -o '"n":[0-9]*' | head -n 1 | cut -d: -f2; }

log=$home/server.log
# Starts the server and waits for its first answer of /api/live; sets server_pid, port, base and the times
# (ms from the start of the process) at which its "ready:" and "serving on" lines and its first answer came.
start_server() {
    : >"$log"
    local started_us ready_us= serving_us= deadline_us line= partial= log_fd
    started_us=${EPOCHREALTIME/./}
    (
        cd "$home"
        exec env -i PATH="$PATH" HOME="$home" TMPDIR="$home/tmp" XDG_DATA_HOME="$home/.local/share" \
            XDG_DATA_DIRS="$home/.local/share" LANG=C.UTF-8 "$server_bin" --port 0
    ) 2>"$log" >/dev/null &
    server_pid=$!
    port=
    deadline_us=$((started_us + startup_timeout_s * 1000000))
    exec {log_fd}<"$log"
    while :; do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "the server ended before answering; its log:" >&2
            cat "$log" >&2
            exit 1
        fi
        if ((${EPOCHREALTIME/./} > deadline_us)); then
            echo "no answer within ${startup_timeout_s} s; the server's log:" >&2
            cat "$log" >&2
            exit 1
        fi
        # The log's new lines, read by the shell itself so that each look costs no program start.
        while IFS= read -r line <&"$log_fd"; do
            line=$partial$line
            partial=
            case $line in
            "ready: "*) ready_us=${EPOCHREALTIME/./} ;;
            "serving on http://127.0.0.1:"*)
                port=${line#serving on http://127.0.0.1:}
                port=${port%% *}
                serving_us=${EPOCHREALTIME/./}
                ;;
            esac
        done
        partial+=$line
        if [[ -n $port ]] &&
            [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/live" || true) == 200 ]]; then
            break
        fi
        sleep 0.005
    done
    exec {log_fd}<&-
    base=http://127.0.0.1:$port
    ready_ms=$(((ready_us - started_us) / 1000))
    serving_ms=$(((serving_us - started_us) / 1000))
    answered_ms=$(((${EPOCHREALTIME/./} - started_us) / 1000))
}

stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

if ((restart)); then
    echo "== first start (stores the home)"
    start_server
    grep -E '^(scanning|incremental|ready: )' "$log" || true
    # Past the first loop passes, so that everything read is stored.
    sleep 3
    stop_server
fi
start_server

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

echo "== a line appended to a transcript, until /api/live counts it"
count=$(today_count "$base")
stamp=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
printf '{"type":"assistant","timestamp":"%s","cwd":"/idle","message":{"id":"msg_idle","model":"claude-x","usage":{"input_tokens":10,"output_tokens":5}},"requestId":"req_idle"}\n' \
    "$stamp" >>"$probe"
appended_ns=$(now_ns)
while [[ $(today_count "$base") == "$count" ]]; do
    if (($(now_ns) - appended_ns > 10000000000)); then
        echo "not counted within 10 s" >&2
        exit 1
    fi
    sleep 0.01
done
echo "counted after $((($(now_ns) - appended_ns) / 1000000)) ms"

echo "== a dashboard asks for /api/data"
data_started_ns=$(now_ns)
data_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$base/api/data")
echo "first /api/data: ${data_bytes} bytes in $((($(now_ns) - data_started_ns) / 1000000)) ms;" \
    "resident memory after: $(resident "$server_pid")"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"
