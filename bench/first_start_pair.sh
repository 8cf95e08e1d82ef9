#!/usr/bin/env bash
# The real server's first start over a corpus, two builds interleaved in one run: each round starts each
# server in a new temporary HOME that sees the corpus's transcripts through links (the corpus is never
# written to), waits for its first /api/live answer, stops it, and prints the times of its "ready:" line and
# of that answer, with those of eight parallel `wc -l` over the same files in the same round (the machine's
# read rate, to take the walls as ratios of). With DUMP=1 the stores of the last round are compared row for
# row (`sqlite3 .dump`, sorted, the temporary HOME and the times the store took its steps masked) and the
# result said.
#   bench/first_start_pair.sh BEFORE_SERVER AFTER_SERVER CORPUS [rounds, default 5]
set -euo pipefail

before_bin=$(realpath "${1:?the server binary to compare with}")
after_bin=$(realpath "${2:?the server binary measured}")
corpus=$(realpath "${3:?a folder holding .claude and/or .codex}")
rounds=${4:-5}
dump=${DUMP:-0}

# shellcheck source=bench/server_run.sh
source "$(dirname "$0")/server_run.sh"

# Eight `wc -l` at once, each over an eighth of the files.
line_counts_ms() {
    local started_us=${EPOCHREALTIME/./} files
    files=$(find "$corpus" -type f -name '*.jsonl' | wc -l)
    find "$corpus" -type f -name '*.jsonl' -print0 | xargs -0 -P8 -n $((files / 8 + 1)) wc -l >/dev/null
    echo $(((${EPOCHREALTIME/./} - started_us) / 1000))
}

# One first start of $1 (a label) with server_bin; prints its times and keeps its dump in $work/$1.dump.
first_start() {
    bench_home "veloxa-first-$1"
    bench_link_corpus "$corpus"
    bench_start_server 300
    bench_stop_server
    if ((dump)); then
        sqlite3 "$home/.veloxa/veloxa.db" .dump | sed -e "s|$home|HOME|g" -e "s|^\(INSERT INTO kv VALUES('migr:[^']*','\)[^']*'|\1TIME'|" | sort >"$work/$1.dump"
    fi
    printf '%s: ready %d ms, answered %d ms' "$1" "$ready_ms" "$answered_ms"
    rm -rf -- "$home"
    trap - EXIT
}

work=$(mktemp -d "${TMPDIR:-/tmp}/veloxa-first-pair-XXXXXX")
find "$corpus" -type f -name '*.jsonl' -exec cat {} + >/dev/null # warm the page cache
for ((round = 1; round <= rounds; round++)); do
    printf 'round %d: wc -l ×8 %d ms; ' "$round" "$(line_counts_ms)"
    server_bin=$before_bin first_start before
    printf '; '
    server_bin=$after_bin first_start after
    printf '; load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
done
if ((dump)); then
    if cmp -s "$work/before.dump" "$work/after.dump"; then
        echo "stores: the same rows ($(wc -l <"$work/after.dump") lines of the sorted dump)"
    else
        echo "stores DIFFER:"
        diff "$work/before.dump" "$work/after.dump" | head -20
    fi
fi
rm -rf -- "$work"
