#!/usr/bin/env bash
# Compile-time comparison: a generated 100,000-line ST program compiled end to end (strun's
# compile_us, best of RUNS) against `luac5.4 -p` on a Lua program of the same size and shape.
# Usage: bench/compare_compile.sh [BUILD_DIR] [LINES] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
lines=${2:-100000}
runs=${3:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bin/gen_bench_programs" "$lines" "$tmp/gen.st" "$tmp/gen.lua"
best_st=999999999
best_lua=999999999
for _ in $(seq "$runs"); do
    us=$("$build/bin/strun" --scans 0 "$tmp/gen.st" | python3 -c 'import json,sys; print(json.load(sys.stdin)["compile_us"])')
    (( us < best_st )) && best_st=$us
    t0=$(date +%s%N); luac5.4 -p "$tmp/gen.lua"; t1=$(date +%s%N)
    lus=$(( (t1 - t0) / 1000 ))
    (( lus < best_lua )) && best_lua=$lus
done
st_mem=$( { /usr/bin/time -f '%M' "$build/bin/strun" --scans 0 "$tmp/gen.st" >/dev/null; } 2>&1 | tail -1)
lua_mem=$( { /usr/bin/time -f '%M' luac5.4 -p "$tmp/gen.lua"; } 2>&1 | tail -1)
printf 'ST compile %d us (%d lines/s, peak %s KiB; strun total)   luac -p %d us (peak %s KiB)   ratio %.2f\n' \
    "$best_st" "$(( lines * 1000000 / best_st ))" "$st_mem" "$best_lua" "$lua_mem" \
    "$(python3 -c "print($best_st / $best_lua)")"
