#!/usr/bin/env bash
# Run-time comparison: every ST program in bench/run (NAME.st, with NAME.lib.st as a second
# source when present) run by strun --time-scans against its Lua 5.4 twin NAME.lua, in the same
# run. ST and Lua alternate for ROUNDS rounds of SCANS runs each, so a slow stretch of a shared
# machine hits both sides; the figures are the medians of the rounds' medians. Both sides are
# timed by the process's CPU clock (Lua's os.clock; strun's scan_cpu_us), so time the process
# spends preempted on a loaded machine counts on neither side; the ratio by the wall clock
# (strun's scan_us against the same Lua figure) is shown beside it. Both sides must give the
# same `result` (REAL results to a relative 1e-3: ST computes in single precision).
# Usage: bench/compare_run.sh [BUILD_DIR] [SCANS] [ROUNDS] [NAME ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
scans=${2:-200}
rounds=${3:-5}
shift $(( $# < 3 ? $# : 3 ))
strun=$build/bin/strun
# shellcheck source=run_programs.sh
. "$here/run_programs.sh"
run_programs "$@"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for prog in "${progs[@]}"; do
    program_sources "$prog"
    st_meds=()
    st_walls=()
    lua_meds=()
    for _ in $(seq "$rounds"); do
        st=$("$strun" --scans "$scans" --time-scans "${sources[@]}")
        lua=$(lua5.4 "$here/run/time_lua.lua" "$here/run/$prog.lua" "$scans")
        read -r st_med st_wall st_res < <(echo "$st" | python3 -c 'import json,sys; d=json.load(sys.stdin); v=d["variables"]; print(d["scan_cpu_us"]["median"], d["scan_us"]["median"], v.get("result", v.get("count", v.get("acc"))))')
        read -r lua_med lua_res < <(echo "$lua" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["us"]["median"], d["result"])')
        st_meds+=("$st_med")
        st_walls+=("$st_wall")
        lua_meds+=("$lua_med")
    done
    python3 - "$prog" "$st_res" "$lua_res" "${st_meds[*]}" "${lua_meds[*]}" "${st_walls[*]}" >>"$summary" <<'PY'
import statistics, sys
prog, st_res, lua_res = sys.argv[1:4]
st = [float(x) for x in sys.argv[4].split()]
lua = [float(x) for x in sys.argv[5].split()]
wall = [float(x) for x in sys.argv[6].split()]
def same(a, b):
    try:
        x, y = float(a), float(b)
    except ValueError:
        return a == b
    if "." in a or "." in b or "e" in a or "e" in b:
        return abs(x - y) <= 1e-3 * max(abs(x), abs(y), 1.0)
    return x == y
ratios = " ".join(f"{s / l:.2f}" for s, l in zip(st, lua))
s, l = statistics.median(st), statistics.median(lua)
flag = "" if same(st_res, lua_res) else f"   RESULTS DIFFER: ST {st_res} / Lua {lua_res}"
w = statistics.median(wall)
print(f"{prog:<11} ST {s:9.1f} us   Lua {l:9.1f} us   ratio {s / l:5.2f}   (rounds: {ratios})"
      f"   wall {w / l:5.2f}   result {st_res}{flag}")
PY
    tail -1 "$summary"
done
echo
python3 - "$summary" <<'PY'
import math, re, sys
rows = open(sys.argv[1]).read().splitlines()
ratios = [float(re.search(r"ratio\s+([\d.]+)", r).group(1)) for r in rows]
bad = [r.split()[0] for r in rows if "DIFFER" in r]
print(f"{len(rows)} programs: geometric mean ratio {math.exp(sum(map(math.log, ratios)) / len(ratios)):.2f},"
      f" worst {max(ratios):.2f}, best {min(ratios):.2f}" + (f"; results differ: {' '.join(bad)}" if bad else ""))
sys.exit(1 if bad else 0)
PY
