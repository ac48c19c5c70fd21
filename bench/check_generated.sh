#!/usr/bin/env bash
# Every shape of generated benchmark program compiles and runs in strun, and its Lua twin is
# valid Lua: the compile comparison measures programs both sides accept.
# Usage: bench/check_generated.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for shape in mixed declarations timers case expressions; do
    "$build/bin/gen_bench_programs" 3000 "$tmp/$shape.st" "$tmp/$shape.lua" "$shape" >/dev/null
    "$build/bin/strun" --scans 3 "$tmp/$shape.st" >/dev/null 2>"$tmp/err" ||
        { echo "$shape: ST program does not run"; head -5 "$tmp/err"; exit 1; }
    if command -v luac5.4 >/dev/null; then
        luac5.4 -p "$tmp/$shape.lua" || { echo "$shape: Lua twin does not parse"; exit 1; }
    fi
done
echo "all shapes compile"
