-- lua5.4 time_lua.lua FILE.lua RUNS: runs the function the file returns RUNS times and prints
-- {"result":..,"us":{"min":..,"median":..,"max":..}} with per-run times in microseconds.
local f = dofile(arg[1])
local runs = tonumber(arg[2]) or 100
local times = {}
local result
for n = 1, runs do
    local t0 = os.clock()
    result = f()
    times[n] = (os.clock() - t0) * 1e6
end
table.sort(times)
local median = times[(runs + 1) // 2]
if runs % 2 == 0 then median = (times[runs // 2] + times[runs // 2 + 1]) / 2 end
print(string.format('{"result":%s,"us":{"min":%.3f,"median":%.3f,"max":%.3f}}', tostring(result),
    times[1], median, times[runs]))
