#!/usr/bin/env bash
# Compile-time comparison on generated programs of every shape: strun's compile time (parse,
# analysis, code generation; its compile_us) against `luac5.4 -p` on the Lua twin (wall time,
# process start included), alternated in one run for ROUNDS rounds so a slow stretch of a
# shared machine hits both sides; the figures are medians. Then the peak memory of strun on each
# program (--scans 0: compile and building the machine) and of the compile alone
# (stc_compile_file) with the bytes per instruction of what the compiled program holds when the
# compile returns, and the peak of strun on a program of 1,000,000 statements.
# Usage: bench/compare_compile.sh [BUILD_DIR] [LINES] [ROUNDS] [SHAPE ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
lines=${2:-100000}
rounds=${3:-7}
shift $(( $# < 3 ? $# : 3 ))
shapes=("$@")
(( ${#shapes[@]} )) || shapes=(mixed declarations timers case expressions)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
peak() {
    /usr/bin/time -f '%M' -o "$tmp/time" "$@" >/dev/null 2>&1 || true
    tail -1 "$tmp/time"
}
printf '%-13s %10s %10s %6s %10s %12s %12s %11s %6s\n' shape "ST us" "luac us" ratio "lines/s" "strun KiB" \
    "compile KiB" "result KiB" "B/ins"
for shape in "${shapes[@]}"; do
    "$build/bin/gen_bench_programs" "$lines" "$tmp/p.st" "$tmp/p.lua" "$shape" >/dev/null
    real_lines=$(wc -l <"$tmp/p.st")
    st=()
    lua=()
    for _ in $(seq "$rounds"); do
        st+=("$("$build/bin/strun" --scans 0 "$tmp/p.st" | python3 -c 'import json,sys; print(json.load(sys.stdin)["compile_us"])')")
        t0=$(date +%s%N)
        luac5.4 -p "$tmp/p.lua"
        t1=$(date +%s%N)
        lua+=($(( (t1 - t0) / 1000 )))
    done
    strun_kib=$(peak "$build/bin/strun" --scans 0 "$tmp/p.st")
    alone=$("$build/bin/stc_compile_file" "$tmp/p.st")
    python3 - "$shape" "$real_lines" "${st[*]}" "${lua[*]}" "$strun_kib" "$alone" <<'PY'
import json, statistics, sys
shape, n = sys.argv[1], int(sys.argv[2])
st = statistics.median(int(x) for x in sys.argv[3].split())
lua = statistics.median(int(x) for x in sys.argv[4].split())
c = json.loads(sys.argv[6])
per = c["result_bytes"] / max(c["instructions"], 1)
print(f"{shape:<13} {st:10.0f} {lua:10.0f} {st / lua:6.2f} {n * 1e6 / st:10.0f} {sys.argv[5]:>12} "
      f"{c['peak_rss_kib']:>12} {c['result_bytes'] // 1024:>11} {per:6.1f}")
PY
done
"$build/bin/gen_bench_programs" 1000000s "$tmp/m.st" "$tmp/m.lua" mixed >"$tmp/m.txt"
if alone=$("$build/bin/stc_compile_file" "$tmp/m.st" 2>"$tmp/m.err"); then
    alone="compile alone $(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["peak_rss_kib"])' "$alone") KiB"
else
    alone="not compiled: $(head -c 300 "$tmp/m.err")"
fi
echo "1,000,000 statements (mixed, $(cat "$tmp/m.txt")): strun peak $(peak "$build/bin/strun" --scans 0 "$tmp/m.st") KiB; $alone"
