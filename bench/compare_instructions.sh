#!/usr/bin/env bash
# Instruction-count comparison: every ST program in bench/run against its Lua 5.4 twin, counted
# by valgrind's callgrind instead of timed. Each side runs twice, with LOW and with HIGH scans
# (runs); the difference of the two totals over HIGH - LOW is the machine instructions of one
# scan, without start-up, compile and output. The counts are the same on every run of the same
# binaries, however loaded the machine is, so they show a change the timings' noise hides; they
# do not see what instructions cost (a mispredicted branch, a cache miss), which the timed
# comparison (compare_run.sh) does.
# Usage: bench/compare_instructions.sh [BUILD_DIR] [NAME ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift $(( $# < 1 ? $# : 1 ))
strun=$build/bin/strun
low=5
high=15
# shellcheck source=run_programs.sh
. "$here/run_programs.sh"
run_programs "$@"
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for prog in "${progs[@]}"; do
    program_sources "$prog"
    st_low=$(count "$strun" --scans "$low" "${sources[@]}")
    st_high=$(count "$strun" --scans "$high" "${sources[@]}")
    lua_low=$(count lua5.4 "$here/run/time_lua.lua" "$here/run/$prog.lua" "$low")
    lua_high=$(count lua5.4 "$here/run/time_lua.lua" "$here/run/$prog.lua" "$high")
    python3 - "$prog" "$st_low" "$st_high" "$lua_low" "$lua_high" "$((high - low))" >>"$summary" <<'PY'
import sys
prog = sys.argv[1]
st_low, st_high, lua_low, lua_high, runs = map(int, sys.argv[2:])
st, lua = (st_high - st_low) / runs, (lua_high - lua_low) / runs
print(f"{prog:<11} ST {st:12,.0f}   Lua {lua:12,.0f}   instructions per scan   ratio {st / lua:5.2f}")
PY
    tail -1 "$summary"
done
echo
python3 - "$summary" <<'PY'
import math, re, sys
ratios = [float(re.search(r"ratio\s+([\d.]+)", r).group(1)) for r in open(sys.argv[1])]
print(f"{len(ratios)} programs: geometric mean ratio {math.exp(sum(map(math.log, ratios)) / len(ratios)):.2f},"
      f" worst {max(ratios):.2f}, best {min(ratios):.2f}")
PY
