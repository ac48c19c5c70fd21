#!/usr/bin/env bash
# Building the machine (decoding and choosing the fast ops: rt::Vm's constructor) against the
# compile of the same program, for generated programs of every shape:
# - by instructions, counted by valgrind's callgrind in one `strun --scans 0` run: the same on
#   every run of the same binaries, however loaded the machine is;
# - by the wall clock, the medians of ROUNDS runs of strun's own compile_us and build_us, which
#   also see what the instructions cost (fresh pages above all), and the ratio of the fastest
#   run of each.
# Usage: bench/compare_build.sh [BUILD_DIR] [LINES] [ROUNDS] [SHAPE ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
lines=${2:-100000}
rounds=${3:-11}
shift $(( $# < 3 ? $# : 3 ))
shapes=("$@")
(( ${#shapes[@]} )) || shapes=(mixed declarations timers case expressions)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%-13s %14s %14s %6s %11s %11s %6s %9s\n' shape "compile Ir" "build Ir" ratio \
    "compile ms" "build ms" ratio "min ratio"
for shape in "${shapes[@]}"; do
    "$build/bin/gen_bench_programs" "$lines" "$tmp/p.st" "$tmp/p.lua" "$shape" >/dev/null
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" \
        "$build/bin/strun" --scans 0 "$tmp/p.st" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes "$tmp/cg.out" >"$tmp/cg.txt" 2>/dev/null
    for ((i = 0; i < rounds; ++i)); do
        "$build/bin/strun" --scans 0 "$tmp/p.st"
        echo
    done >"$tmp/wall.json"
    python3 - "$shape" "$tmp/cg.txt" "$tmp/wall.json" <<'PY'
import json, re, statistics, sys
shape, annotated, wall = sys.argv[1:]
def inclusive(name):
    for line in open(annotated):
        if name in line:
            return int(re.match(r"\s*([\d,]+)", line).group(1).replace(",", ""))
    sys.exit(f"{shape}: no {name} in the callgrind profile")
compile_ir = inclusive("stc::compile(std::basic_string_view")
build_ir = inclusive("rt::Vm::Vm(")
runs = [json.loads(l) for l in open(wall) if l.strip()]
compile_ms = statistics.median(r["compile_us"] for r in runs) / 1000
build_ms = statistics.median(r["build_us"] for r in runs) / 1000
# The fastest run of each, the least disturbed by the rest of a shared machine.
least = min(r["build_us"] for r in runs) / min(r["compile_us"] for r in runs)
print(f"{shape:<13} {compile_ir:14,} {build_ir:14,} {build_ir / compile_ir:6.3f}"
      f" {compile_ms:11.1f} {build_ms:11.1f} {build_ms / compile_ms:6.3f} {least:9.3f}")
PY
done
