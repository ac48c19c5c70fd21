#!/usr/bin/env bash
# Run-time comparison: the ST programs in bench/run run by strun (--time-scans) against the same
# algorithms in Lua 5.4, in the same run. ST and Lua alternate for ROUNDS rounds of SCANS runs
# each, so a slow stretch of a shared machine hits both sides; the figures are the medians of the
# rounds' medians. Usage: bench/compare_run.sh [BUILD_DIR] [SCANS] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
scans=${2:-200}
rounds=${3:-5}
strun=$build/bin/strun
for prog in sieve nested; do
    st_meds=()
    lua_meds=()
    for _ in $(seq "$rounds"); do
        st=$("$strun" --scans "$scans" --time-scans "$here/run/$prog.st")
        lua=$(lua5.4 "$here/run/time_lua.lua" "$here/run/$prog.lua" "$scans")
        st_meds+=("$(echo "$st" | python3 -c 'import json,sys; print(json.load(sys.stdin)["scan_us"]["median"])')")
        lua_meds+=("$(echo "$lua" | python3 -c 'import json,sys; print(json.load(sys.stdin)["us"]["median"])')")
        st_res=$(echo "$st" | python3 -c 'import json,sys; v=json.load(sys.stdin)["variables"]; print(v.get("count", v.get("acc")))')
        lua_res=$(echo "$lua" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"])')
        [[ "$st_res" == "$lua_res" ]] || { echo "$prog: results differ: $st_res / $lua_res" >&2; exit 1; }
    done
    python3 - "$prog" "$st_res" "${st_meds[*]}" "${lua_meds[*]}" <<'PY'
import statistics, sys
prog, result = sys.argv[1], sys.argv[2]
st = [float(x) for x in sys.argv[3].split()]
lua = [float(x) for x in sys.argv[4].split()]
ratios = " ".join(f"{s / l:.2f}" for s, l in zip(st, lua))
s, l = statistics.median(st), statistics.median(lua)
print(f"{prog:<7} ST scan median {s:10.1f} us   Lua median {l:10.1f} us   ratio {s / l:.2f}"
      f"   (rounds: {ratios})   result {result}")
PY
done
