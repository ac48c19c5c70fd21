#!/bin/sh
# Runs the machine's arithmetic loop (bench_vm BM_ArithmeticLoop) and the same loop in Lua 5.4
# on this machine, one after the other, and prints both rates.
#
#   PLC:  WHILE i < n DO s := s + i * 2.0; i := i + 1; END_WHILE   (15 instructions a round)
#   Lua:  while i < n do s = s + i * 2.0; i = i + 1 end
#         5 instructions a round: LT, MULK, ADD, ADDI, JMP (the MMBIN* fallbacks after the
#         arithmetic and the JMP after LT are skipped; see `luac5.4 -l` of the loop below).
set -eu
BIN=${1:-build/bin/bench_vm}
ROUNDS=${ROUNDS:-20000000}
LUA_PER_ROUND=5

"$BIN" --benchmark_filter='BM_ArithmeticLoop$' --benchmark_min_time=2 \
       --benchmark_format=json 2>/dev/null > /tmp/bench_vm_arith.json
PLC_INSTR=$(sed -n 's/.*"instr\/s": \([0-9.e+]*\).*/\1/p' /tmp/bench_vm_arith.json | head -1)
PLC_ROUNDS=$(sed -n 's/.*"rounds\/s": \([0-9.e+]*\).*/\1/p' /tmp/bench_vm_arith.json | head -1)

LUA_ROUNDS=$(lua5.4 - "$ROUNDS" <<'LUA'
local n = tonumber(arg[1])
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local s, i = 0.0, 0
  while i < n do
    s = s + i * 2.0
    i = i + 1
  end
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.0f", n / best))
LUA
)

awk -v pi="$PLC_INSTR" -v pr="$PLC_ROUNDS" -v lr="$LUA_ROUNDS" -v lp="$LUA_PER_ROUND" 'BEGIN {
  li = lr * lp
  printf "PLC machine: %7.1f M instructions/s  (%6.1f M loop rounds/s)\n", pi / 1e6, pr / 1e6
  printf "Lua 5.4:     %7.1f M instructions/s  (%6.1f M loop rounds/s)\n", li / 1e6, lr / 1e6
  printf "ratio (instructions/s, PLC / Lua): %.2f\n", pi / li
}'
