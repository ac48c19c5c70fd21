#!/usr/bin/env bash
# Measures the Structured Text front end and `luac5.4 -p` side by side on programs of the same
# size and shape. Usage: bench/frontend_vs_luac.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bin/bench_gen_programs" "$dir"

# Best of N wall-clock runs of luac5.4 -p, in seconds.
best_of() {
  local n=$1 file=$2 best=
  for _ in $(seq "$n"); do
    local t0 t1
    t0=$(date +%s%N)
    luac5.4 -p "$file"
    t1=$(date +%s%N)
    local t=$((t1 - t0))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

for f in program comment; do
  bytes=$(stat -c %s "$dir/$f.lua")
  ns=$(best_of 10 "$dir/$f.lua")
  awk -v b="$bytes" -v ns="$ns" -v f="$f" \
    'BEGIN { printf "luac5.4 -p %-8s %10d bytes %9.2f ms %9.1f MB/s\n", f, b, ns / 1e6, b / (ns / 1e9) / 1e6 }'
done
echo "Structured Text: $(stat -c %s "$dir/program.st") bytes (program), $(stat -c %s "$dir/comment.st") bytes (comment)"
"$build/bin/bench_frontend" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
