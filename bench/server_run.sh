# Sourced by the benchmark scripts that run the real server: the binaries of a Release build, a temporary
# HOME removed on every exit together with the server, and the server started there on a port the system
# picks, with a clean environment (every per-user path inside that HOME).

now_ns() { date +%s%N; }

# Sets server_bin and bench_bin to the binaries of the build folder $1, or exits saying what is missing.
bench_binaries() {
    server_bin=$1/server/veloxa-server
    bench_bin=$1/bench/startup_bench
    for binary in "$server_bin" "$bench_bin"; do
        if [[ ! -x $binary ]]; then
            echo "missing $binary: build Release with -DVELOXA_BUILD_BENCH=ON first" >&2
            exit 1
        fi
    done
    server_bin=$(realpath "$server_bin")
    bench_bin=$(realpath "$bench_bin")
}

# Makes the temporary HOME (named after $1) in $home; on every exit the server is stopped and it is removed.
bench_home() {
    home=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
    server_pid=
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

# Lets $home see the transcripts of the corpus $1 through links, the corpus itself never written: its .codex
# folder, and each of its Claude Code project folders (the server's own probes write beside them).
bench_link_corpus() {
    [[ -d $1/.codex ]] && ln -s "$1/.codex" "$home/.codex"
    if [[ -d $1/.claude/projects ]]; then
        mkdir -p "$home/.claude/projects"
        for project in "$1/.claude/projects"/*; do
            ln -s "$project" "$home/.claude/projects/"
        done
    fi
    return 0
}

bench_cleanup() {
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf -- "$home"
}

# Starts the server in $home and waits at most $1 s for its first answer of /api/live; sets server_pid, log,
# port, base and the times (ms from the start of the process) at which its "ready:" and "serving on" lines
# and its first answer came (ready_ms, serving_ms, answered_ms). Exits with the server's log when it ends or
# does not answer.
bench_start_server() {
    local timeout_s=$1
    mkdir -p "$home/tmp" "$home/.local/share"
    log=$home/server.log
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
    deadline_us=$((started_us + timeout_s * 1000000))
    exec {log_fd}<"$log"
    while :; do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "the server ended before answering; its log:" >&2
            cat "$log" >&2
            exit 1
        fi
        if ((${EPOCHREALTIME/./} > deadline_us)); then
            echo "no answer within ${timeout_s} s; the server's log:" >&2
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

bench_stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# The sums a corpus's writer means ("counted once: agent N, R records, input I, output O, cached C" lines of
# the file $1) into expected[agent] = "records input output cached"; add_expected adds what a step writes.
read_expected() {
    declare -gA expected=()
    while read -r _ _ _ agent records _ _ input _ output _ cached; do
        expected[$agent]="$records $input $output $cached"
    done < <(grep '^counted once: ' "$1" | tr -d ',')
}
add_expected() { # agent records input output cached
    local -a now
    read -r -a now <<<"${expected[$1]}"
    expected[$1]="$((now[0] + $2)) $((now[1] + $3)) $((now[2] + $4)) $((now[3] + $5))"
}

# Sums per assistant ("agent records input output cached", a line each) of the `records` array of the JSON
# object on standard input: an /api/data reply or a `--scan` report.
json_sums() {
    python3 -c '
import json, sys
sums = {}
for r in json.load(sys.stdin)["records"]:
    s = sums.setdefault(r["a"], [0, 0, 0, 0])
    s[0] += 1; s[1] += r["i"]; s[2] += r["o"]; s[3] += r["c"]
for a in sorted(sums): print(a, *sums[a])'
}

# Starts a dashboard's copy of the records on the running server, kept up by the event stream alone from
# now on (`stream_follow.py`); it writes its sums per assistant to $follower_sums and ends with the server.
follow_stream() {
    follower_sums=$home/stream-sums.txt
    rm -f "$follower_sums"
    python3 "$(dirname "$0")/stream_follow.py" "$port" "$follower_sums" &
}
