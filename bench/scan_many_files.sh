#!/usr/bin/env bash
# Times `veloxa-server --scan` over a home of many short transcripts (`idle_bench files` writes one) beside
# eight parallel line counts (`wc -l`) of the same files, in one run, page cache warm: each round runs every server
# given once, then the line counts. Per server it gives the median wall time, the median CPU-seconds and the
# median of the wall over the line counts' wall in the same round (this machine's walls swing with its load,
# the ratio and the CPU much less). Each corpus is reached through a HOME of its own that links its
# assistant folders (never the corpus itself as a home); the printed records go to /dev/null.
#   bench/scan_many_files.sh CORPUS [ROUNDS] SERVER...
#   bench/scan_many_files.sh /tmp/vx-many 7 /work/before/veloxa-server build/release/server/veloxa-server
# A second corpus a tenth the size gives the growth of the CPU-seconds: run it again over that one.
set -euo pipefail

corpus=$(realpath "${1:?a folder that holds the assistant folders, such as .claude}")
rounds=${2:-5}
shift 2
(($# > 0)) || {
    echo "no server given" >&2
    exit 1
}
servers=()
for server in "$@"; do
    servers+=("$(realpath "$server")")
done

home=$(mktemp -d "${TMPDIR:-/tmp}/veloxa-scan-many-XXXXXX")
trap 'rm -rf -- "$home"' EXIT
for entry in "$corpus"/.[!.]* "$corpus"/*; do
    if [[ -e $entry && $(basename "$entry") != figures.txt ]]; then
        ln -s "$entry" "$home/$(basename "$entry")"
    fi
done

# Eight `wc -l` side by side, each over an eighth of the files.
files=$(find -L "$home" -type f -name '*.jsonl' | wc -l)
line_counts() {
    find -L "$home" -type f -name '*.jsonl' -print0 | xargs -0 -P8 -n "$(((files + 7) / 8))" wc -l >/dev/null
}
line_counts # warms the page cache
now_us() { echo "${EPOCHREALTIME/./}"; }

results=$(mktemp)
trap 'rm -rf -- "$home" "$results"' EXIT
for round in $(seq "$rounds"); do
    walls=()
    for k in "${!servers[@]}"; do
        start=$(now_us)
        cpu=$(env -i HOME="$home" PATH=/usr/bin:/bin /usr/bin/time -f '%U %S' "${servers[$k]}" --scan 2>&1 >/dev/null |
            tail -1 | awk '{print $1 + $2}')
        walls+=("$(($(now_us) - start)) $cpu")
    done
    start=$(now_us)
    line_counts
    counted=$(($(now_us) - start))
    for k in "${!servers[@]}"; do
        read -r wall cpu <<<"${walls[$k]}"
        echo "$k $wall $cpu $counted" >>"$results"
    done
done

echo "over $files files, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "${servers[@]}" <<'EOF'
import statistics, sys
path, servers = sys.argv[1], sys.argv[2:]
rows = [line.split() for line in open(path)]
for k, server in enumerate(servers):
    mine = [r for r in rows if int(r[0]) == k]
    wall = [int(r[1]) / 1e6 for r in mine]
    cpu = [float(r[2]) for r in mine]
    counted = [int(r[3]) / 1e6 for r in mine]
    ratio = [w / c for w, c in zip(wall, counted)]
    print(f"{server}: wall {statistics.median(wall):.2f} s (median; {min(wall):.2f} to {max(wall):.2f}),",
          f"{statistics.median(cpu):.2f} CPU-s, {statistics.median(ratio):.2f} x the line counts'",
          f"{statistics.median(counted):.2f} s")
EOF
