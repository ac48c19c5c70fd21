#!/usr/bin/env bash
# Run-time comparison: the ST programs in bench/run run by strun (--time-scans) against the same
# algorithms in Lua 5.4, in the same run. Usage: bench/compare_run.sh [BUILD_DIR] [SCANS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
scans=${2:-200}
strun=$build/bin/strun
for prog in sieve nested; do
    st=$("$strun" --scans "$scans" --time-scans "$here/run/$prog.st")
    lua=$(lua5.4 "$here/run/time_lua.lua" "$here/run/$prog.lua" "$scans")
    st_med=$(echo "$st" | python3 -c 'import json,sys; print(json.load(sys.stdin)["scan_us"]["median"])')
    lua_med=$(echo "$lua" | python3 -c 'import json,sys; print(json.load(sys.stdin)["us"]["median"])')
    st_res=$(echo "$st" | python3 -c 'import json,sys; v=json.load(sys.stdin)["variables"]; print(v.get("count", v.get("acc")))')
    lua_res=$(echo "$lua" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"])')
    printf '%-7s ST scan median %10.1f us   Lua median %10.1f us   ratio %.2f   results %s / %s\n' \
        "$prog" "$st_med" "$lua_med" "$(python3 -c "print($st_med / $lua_med)")" "$st_res" "$lua_res"
done
