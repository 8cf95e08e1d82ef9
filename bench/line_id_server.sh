#!/usr/bin/env bash
# The real server over a home of Qwen, iFlow and Kimi transcripts (`ingest_bench generate-ids`): today's
# shapes with their copies beside the older ones. Every total a user sees must equal what the corpus means
# (the "counted once:" lines the generator wrote into the corpus's figures.txt), through the first start into
# an empty store, the idle server, rounds of new usage written live (below), a restart with a round written
# while the server was down, and a rescan; after each, the store, /api/data and a dashboard's copy kept up by
# the event stream alone are compared, and the script ends with status 1 at the first difference. It also
# gives the time to "ready:", the idle CPU and the resident memory, and how soon a round is counted.
#
# A round of new usage, each kind once: a Qwen request (Gemini's own API, thoughts beside the candidates) with
# its telemetry copy, a branch of its session (a copy under `forkedFrom`, then a request of an OpenAI-style
# provider), an old session document rewritten whole with one more message, and a rewrite plus a new message
# on a long session of the older line shape; a Kimi CLI session (spaced JSON, a status without usage, a
# subagent's request in its own file and wrapped in its parent's) and a fork of it (its lines copied, then one
# of its own); a Kimi Code session (a step end, a zero record, a context size beside the record) and a fork of
# it (copies, the `forked` mark, one record); an iFlow request and an interactive zero line. The first live
# round also moves a Qwen session into its archive.
#
# The corpus is never written: its assistant folders are copied into a temporary HOME (links would not do:
# the server cannot trust change notifications for a linked file, and lists such files on every pass). The
# HOME is removed on every exit.
#   bench/line_id_server.sh [release build folder, default build/release]
# Environment: CORPUS (a folder written by `ingest_bench generate-ids`; required), IDLE_SECONDS (default 20),
# SOAK_ROUNDS (default 0: rounds written one after the other before the restart, and the memory they leave),
# STRACE_SECONDS (default 0: after each idle time, the system calls of so many idle seconds more, counted).
set -euo pipefail

build=${1:-build/release}
corpus=$(realpath "${CORPUS:?a folder written by ingest_bench generate-ids}")
idle_seconds=${IDLE_SECONDS:-20}
soak_rounds=${SOAK_ROUNDS:-0}
strace_seconds=${STRACE_SECONDS:-0}
startup_timeout_s=300
agents=(3 6 7) # Qwen, Kimi, iFlow

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"
bench_binaries "$build"
bench_home veloxa-line-ids

[[ -f $corpus/figures.txt ]] || { echo "$corpus/figures.txt is missing: write the corpus again" >&2; exit 1; }
for folder in .qwen .iflow .kimi .kimi-code; do
    [[ -d $corpus/$folder ]] || continue
    cp -r --reflink=auto "$corpus/$folder" "$home/"
done

read_expected "$corpus/figures.txt"

store=$home/.veloxa/veloxa.db
store_sums() {
    python3 -c '
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=30)
for row in db.execute("SELECT a, count(*), sum(i), sum(o), sum(c) FROM records GROUP BY a ORDER BY a"): print(*row)' "$store"
}
data_sums() { curl -s "$base/api/data" | json_sums; }
stream_sums() { cat "$follower_sums" 2>/dev/null || true; }
matches() { # sums
    local agent
    for agent in "${agents[@]}"; do
        [[ $(awk -v a="$agent" '$1 == a {print $2, $3, $4, $5}' <<<"$1") == "${expected[$agent]}" ]] || return 1
    done
    [[ -z $(awk -v list=" ${agents[*]} " 'index(list, " " $1 " ") == 0' <<<"$1") ]]
}
# Waits at most $1 s for the sums that the command after $1 and $2 prints to equal the expected ones, then
# prints them under the name $2, or the difference and ends with status 1.
check() {
    local deadline=$((SECONDS + $1)) step=$2 sums agent got
    shift 2
    while sums=$("$@" 2>/dev/null || true); ! matches "$sums" && ((SECONDS < deadline)); do
        sleep 0.2
    done
    for agent in "${agents[@]}"; do
        got=$(awk -v a="$agent" '$1 == a {print $2, $3, $4, $5}' <<<"$sums")
        if [[ $got == "${expected[$agent]}" ]]; then
            printf '%-40s agent %s: %s as written\n' "$step" "$agent" "$got"
        else
            printf '%-40s agent %s: %s, but the corpus means %s\n' "$step" "$agent" "${got:-nothing}" "${expected[$agent]}"
        fi
    done
    matches "$sums" || { echo "$step: not what the corpus means: $sums" >&2; exit 1; }
}
check_all() { # step
    check 60 "$1: the store" store_sums
    check 20 "$1: /api/data" data_sums
    check 20 "$1: the stream's copy" stream_sums
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
resident() { awk '/^VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
ticks_per_second=$(getconf CLK_TCK)
idle() {
    local before after
    before=$(cpu_ticks "$server_pid")
    sleep "$idle_seconds"
    after=$(cpu_ticks "$server_pid")
    awk -v t=$((after - before)) -v hz="$ticks_per_second" -v s="$idle_seconds" -v rss="$(resident "$server_pid")" \
        'BEGIN { printf "idle over %d s: CPU %.3f s, %.2f %% of one core; resident %s\n", s, t / hz, 100 * t / hz / s, rss }'
    if ((strace_seconds > 0)); then
        # The system calls of every thread of the idle server, counted (strace stops at the interrupt).
        timeout -s INT "$strace_seconds" strace -c -f -o "$home/strace.txt" -p "$server_pid" >/dev/null 2>&1 || true
        echo "system calls over ${strace_seconds} s idle (strace -c -f), the most made first:"
        awk 'NR == FNR { n++; next } FNR >= 3 && FNR <= 12 && FNR < n - 1 || FNR == n' "$home/strace.txt" "$home/strace.txt"
    fi
}
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

# The files the rounds write to: the corpus's longest Qwen session of the older line shape, and the live
# folders of each assistant.
longest=$(find "$home/.qwen/tmp" -name 'session-*.jsonl' -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2)
echo "older lines written to: $(basename "$longest"), $(($(stat -c %s "$longest") / 1000000)) MB"
archived=$(find "$home/.qwen/projects" -path '*/chats/*.jsonl' -not -path '*/archive/*' | sort | head -n 1)
qwen_dir=$home/.qwen/projects/-home-dev-work-live
qwen_doc=$home/.qwen/tmp/live/chats/session-2026-12-17T10-00-live0001.json
iflow_file=$home/.iflow/projects/-home-dev-work-live/session-00000000-0000-4000-8000-00000000live.jsonl
mkdir -p "$qwen_dir/chats" "$(dirname "$qwen_doc")" "$(dirname "$iflow_file")"
doc_messages=

now_iso() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }
now_seconds() { local t=$EPOCHREALTIME; echo "${t%???}"; }
spaced_status() { # time, other, output, cache read, cache creation, message id (or null)
    printf '{"timestamp": %s, "message": {"type": "StatusUpdate", "payload": {"context_usage": 0.0421, "token_usage": {"input_other": %d, "output": %d, "input_cache_read": %d, "input_cache_creation": %d}, "message_id": %s}}}' "$@"
}
code_record() { # time ms, other, output, cache read, model
    printf '{"type":"usage.record","agentId":"main","model":"%s","usage":{"inputOther":%d,"output":%d,"inputCacheRead":%d,"inputCacheCreation":0},"usageScope":"turn","time":%d}' "$5" "$2" "$3" "$4" "$1"
}

# Writes round $1 of new usage and adds what it means to the expected sums.
write_round() {
    local r=$1 t iso ms sid session fork code code_fork line
    iso=$(now_iso)
    t=$(now_seconds)
    ms=$(date +%s%3N)
    # Qwen: a request with its telemetry copy; a branch of the session with a copy and a request of its own.
    sid=live-session-$r
    printf '{"uuid":"live-%s-a","parentUuid":null,"sessionId":"%s","timestamp":"%s","type":"assistant","cwd":"/home/dev/work/live","version":"0.5.2","model":"gemini-2.5-pro","message":{"role":"model","parts":[{"text":"ok"}]},"usageMetadata":{"promptTokenCount":1200,"candidatesTokenCount":30,"thoughtsTokenCount":12,"cachedContentTokenCount":1000,"totalTokenCount":1242}}\n' \
        "$r" "$sid" "$iso" >>"$qwen_dir/chats/$sid.jsonl"
    printf '{"uuid":"live-%s-t","parentUuid":null,"sessionId":"%s","timestamp":"%s","type":"system","subtype":"ui_telemetry","cwd":"/home/dev/work/live","version":"0.5.2","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","model":"gemini-2.5-pro","input_token_count":1200,"output_token_count":30,"total_token_count":1242}}}\n' \
        "$r" "$sid" "$iso" >>"$qwen_dir/chats/$sid.jsonl"
    sed -e 's/"sessionId":"[^"]*"/"forkedFrom":{"sessionId":"'"$sid"'"},"sessionId":"'"$sid"'-branch"/' \
        "$qwen_dir/chats/$sid.jsonl" | grep -v ui_telemetry >"$qwen_dir/chats/$sid-branch.jsonl"
    printf '{"uuid":"live-%s-b","parentUuid":"live-%s-a","sessionId":"%s-branch","timestamp":"%s","type":"assistant","cwd":"/home/dev/work/live","version":"0.5.2","model":"qwen3-coder-plus","message":{"role":"model","parts":[{"text":"ok"}]},"usageMetadata":{"promptTokenCount":500,"candidatesTokenCount":20,"thoughtsTokenCount":5,"cachedContentTokenCount":0,"totalTokenCount":520}}\n' \
        "$r" "$r" "$sid" "$iso" >>"$qwen_dir/chats/$sid-branch.jsonl"
    # Qwen's oldest shape: the document rewritten whole (another file moved into place) with one more message.
    doc_messages+="${doc_messages:+,}
    {
      \"id\": \"live-doc-$r\",
      \"timestamp\": \"$iso\",
      \"type\": \"qwen\",
      \"content\": \"done\",
      \"tokens\": {\"input\": 300, \"output\": 3, \"cached\": 100, \"thoughts\": 0, \"tool\": 0, \"total\": 303},
      \"model\": \"qwen3-coder-plus\"
    }"
    printf '{\n  "sessionId": "live",\n  "projectHash": "live",\n  "startTime": "2026-12-17T10:00:00.000Z",\n  "messages": [%s\n  ]\n}\n' \
        "$doc_messages" >"$qwen_doc.new"
    mv "$qwen_doc.new" "$qwen_doc"
    # Qwen's older lines: a message written again under its id (grown, adds nothing), and a new one.
    line=$(grep -o '"id":"[0-9a-f-]\{36\}","timestamp":"[^"]*","type":"gemini"' "$longest" | sed -n "${r}p" | cut -d'"' -f4)
    printf '{"id":"%s","timestamp":"%s","type":"gemini","tokens":{"input":900,"output":%d},"model":"qwen3-coder-plus"}\n{"id":"new-%s","timestamp":"%s","type":"gemini","tokens":{"input":100,"output":1},"model":"qwen3-coder-plus"}\n' \
        "$line" "$iso" "$r" "$r" "$iso" >>"$longest"
    add_expected 3 4 $((1200 + 500 + 300 + 100)) $((42 + 20 + 3 + 1)) $((1000 + 100))

    # Kimi CLI: a session with a subagent, then a fork of it.
    session=$home/.kimi/sessions/live/0199a213-0000-7000-8000-0000000live$r
    fork=$home/.kimi/sessions/live/0199a213-0000-7000-8000-00000000fork$r
    mkdir -p "$session/subagents/agent-live" "$fork"
    {
        echo '{"type": "metadata", "protocol_version": "1.10"}'
        spaced_status "$t" 100 10 900 0 "\"chatcmpl-live-$r\""
        echo
        printf '{"timestamp": %s, "message": {"type": "StatusUpdate", "payload": {"context_usage": 0.05, "token_usage": null, "message_id": null}}}\n' "$t"
        printf '{"timestamp": %s, "message": {"type": "SubagentEvent", "payload": {"task_tool_call_id": "tool_live", "agent_id": "agent-live", "event": {"type": "StatusUpdate", "payload": {"context_usage": 0.01, "token_usage": {"input_other": 50, "output": 5, "input_cache_read": 0, "input_cache_creation": 20}, "message_id": "chatcmpl-live-sub-%s"}}}}}\n' "$t" "$r"
    } >"$session/wire.jsonl"
    {
        echo '{"type": "metadata", "protocol_version": "1.10"}'
        spaced_status "$t" 50 5 0 20 "\"chatcmpl-live-sub-$r\""
        echo
    } >"$session/subagents/agent-live/wire.jsonl"
    { cat "$session/wire.jsonl"; spaced_status "${t}5" 10 1 0 0 null; echo; } >"$fork/wire.jsonl"
    # Kimi Code: a session with the lines beside its record, then a fork of it.
    code=$home/.kimi-code/sessions/wd_live_000000000000/session_00000000-0000-4000-8000-0000000live$r
    code_fork=$home/.kimi-code/sessions/wd_live_000000000000/session_00000000-0000-4000-8000-00000000fork$r
    mkdir -p "$code/agents/main" "$code_fork/agents/main"
    {
        printf '{"type":"loop.event","event":"step.end","step":1,"usage":{"inputOther":200,"output":20,"inputCacheRead":300,"inputCacheCreation":0},"time":%d}\n' "$ms"
        code_record "$ms" 200 20 300 kimi-code/kimi-for-coding
        echo
        code_record "$ms" 0 0 0 kimi-code/kimi-for-coding
        echo
        printf '{"type":"token_counting.updated","usage":{"input_tokens":520},"time":%d}\n' "$ms"
    } >"$code/agents/main/wire.jsonl"
    {
        cat "$code/agents/main/wire.jsonl"
        printf '{"type":"forked","from":"%s","time":%d}\n' "$(basename "$code")" "$ms"
        code_record "$((ms + 1))" 7 3 0 kimi-code/kimi-for-coding
        echo
    } >"$code_fork/agents/main/wire.jsonl"
    add_expected 6 5 $((1000 + 70 + 10 + 500 + 7)) $((10 + 5 + 1 + 20 + 3)) $((900 + 300))

    # iFlow: a request and an interactive turn.
    printf '{"uuid":"live-%s-i","parentUuid":null,"sessionId":"session-live","timestamp":"%s","type":"assistant","cwd":"/home/dev/work/live","message":{"id":"msg-live-%s","type":"message","role":"assistant","model":"glm-4.6","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":800,"output_tokens":8}}}\n{"uuid":"live-%s-z","parentUuid":null,"sessionId":"session-live","timestamp":"%s","type":"assistant","cwd":"/home/dev/work/live","message":{"id":"msg-live-%s-z","type":"message","role":"assistant","model":"glm-4.6","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":0,"output_tokens":0}}}\n' \
        "$r" "$iso" "$r" "$r" "$iso" "$r" >>"$iflow_file"
    add_expected 7 1 800 8 0
}

# Writes round $1 while the server runs and says how soon the store holds it all.
live_round() {
    local written_ns
    write_round "$1"
    written_ns=$(now_ns)
    check 120 "$2: the store" store_sums
    echo "$2: the whole round stored after $((($(now_ns) - written_ns) / 1000000)) ms"
    check 20 "$2: /api/data" data_sums
    check 20 "$2: the stream's copy" stream_sums
}

echo "== first start, empty store"
bench_start_server "$startup_timeout_s"
grep -E '^(scanning|ready: )' "$log" || true
echo "\"ready:\" after ${ready_ms} ms, first /api/live answer after ${answered_ms} ms; resident $(resident "$server_pid"); $(load)"
follow_stream
check_all "first start"
sleep 15 # past the discovery run 12 s after start-up
idle
mkdir -p "$(dirname "$archived")/archive"
mv "$archived" "$(dirname "$archived")/archive/"
live_round 1 "round 1 (and a session archived)"
live_round 2 "round 2"
echo "resident $(resident "$server_pid"); $(load)"
if ((soak_rounds > 0)); then
    # Months of running in a few minutes: rounds one after the other, each in new session folders (as new
    # sessions come), a pass or two apart; the memory they leave behind.
    rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
    for ((round = 100; round < 100 + soak_rounds; round++)); do
        write_round "$round"
        sleep 1.2
    done
    check_all "after $soak_rounds more rounds"
    rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
    echo "$soak_rounds rounds: resident $((rss_before / 1024)) -> $((rss_after / 1024)) MiB," \
        "$(((rss_after - rss_before) * 1024 / soak_rounds)) bytes a round; $(load)"
fi
bench_stop_server

echo "== restart, round 3 written while the server was down"
write_round 3
bench_start_server "$startup_timeout_s"
grep -E '^(scanning|incremental|ready: )' "$log" || true
echo "\"ready:\" after ${ready_ms} ms, first /api/live answer after ${answered_ms} ms; resident $(resident "$server_pid"); $(load)"
follow_stream
check_all "restart"
sleep 15
idle
live_round 4 "round 4, after the restart"

echo "== rescan"
rescan_ns=$(now_ns)
curl -s -X POST "$base/api/rescan" >/dev/null
write_round 5
check 180 "rescan and round 5: the store" store_sums
echo "rescan to round 5 stored: $((($(now_ns) - rescan_ns) / 1000000)) ms"
sleep 5
check_all "after the rescan"
idle
bench_stop_server
echo "machine: $(nproc) cores, $(load), $(date -u '+%F %H:%M UTC')"
echo "every total is what the corpus means"
