#!/usr/bin/env bash
# Times `veloxa-server --scan` over a corpus against eight parallel `wc -l` of the same files, interleaved in
# one run, page cache warm: each round runs the line counts, then every server given, and prints each wall
# and its ratio to the round's line counts, then the medians, the servers' CPU-seconds (user + system) and
# the machine's load. The corpus folder is never written: the servers start in a HOME of their own whose
# hidden folders (`.claude`, `.codex`, `.qwen`, ...) link to the corpus's. Over a home of many short
# transcripts (`idle_bench files`) of 10,000 and of 100,000 files it also gives the CPU's growth.
#   bench/scan_vs_wc.sh /tmp/vx-5g [rounds] build/bench/server/veloxa-server [/work/before/veloxa-server ...]
set -euo pipefail
corpus=${1:?corpus folder made by ingest_bench generate}
rounds=${2:-7}
shift 2
servers=("$@")
[ ${#servers[@]} -gt 0 ] || { echo "no server given" >&2; exit 2; }

home=$(mktemp -d /tmp/scan-vs-wc-XXXXXX)
trap 'rm -rf "$home"' EXIT
for folder in "$corpus"/.[!.]*; do
  [ -d "$folder" ] && ln -s "$folder" "$home/"
done

wc_lines() { find "$corpus" -type f -print0 | xargs -0 -P8 -n 1300 wc -l >/dev/null; }
now() { date +%s.%N; }

wc_lines # warm the page cache
declare -A walls cpus
for round in $(seq "$rounds"); do
  start=$(now); wc_lines; wc=$(echo "$(now) - $start" | bc)
  walls[wc]+="$wc "
  line="round $round: wc -l ${wc} s"
  for k in "${!servers[@]}"; do
    out=$(env -i HOME="$home" PATH=/usr/bin:/bin /usr/bin/time -f "%e %U %S" "${servers[$k]}" --scan 2>&1 >/dev/null |
      tail -1)
    read -r wall user system <<<"$out"
    walls[$k]+="$wall "
    cpus[$k]+="$(echo "$user + $system" | bc) "
    line+=", [$k] ${wall} s ($(echo "scale=2; $wall / $wc" | bc)x)"
  done
  echo "$line"
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "median wc -l: $(echo "${walls[wc]}" | median) s"
for k in "${!servers[@]}"; do
  ratios=""
  read -ra ws <<<"${walls[$k]}"
  read -ra wcs <<<"${walls[wc]}"
  for r in "${!ws[@]}"; do ratios+="$(echo "scale=3; ${ws[$r]} / ${wcs[$r]}" | bc) "; done
  echo "[$k] ${servers[$k]}: median wall $(echo "${walls[$k]}" | median) s, ratio $(echo "$ratios" | median)," \
    "CPU $(echo "${cpus[$k]}" | median) s"
done
uptime
