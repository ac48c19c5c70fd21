-- 100 on-delay timers and 100 up-counters called every run, as timers.st: a timer measures its
-- elapsed time on the clock while IN holds, a counter counts rising edges of CU. The clock is
-- read once per run, as the machine reads it once per scan.
local clock = os.clock
local function ton()
    local t = {q = false, et = 0, start = nil, last_in = false}
    return function(input, pt, now)
        if input then
            if not t.last_in then t.start = now end
            t.et = (now - t.start) * 1000
            if t.et >= pt then t.et = pt; t.q = true end
        else
            t.q = false; t.et = 0
        end
        t.last_in = input
        return t
    end
end
local function ctu()
    local c = {q = false, cv = 0, last = false}
    return function(cu, pv)
        if cu and not c.last and c.cv < 32767 then c.cv = c.cv + 1 end
        c.last = cu
        c.q = c.cv >= pv
        return c
    end
end
local timers, counters = {}, {}
for i = 0, 99 do timers[i] = ton(); counters[i] = ctu() end
local tog = false
return function()
    tog = not tog
    local now = clock()
    local q0
    local result = 0
    for i = 0, 99 do
        local t = timers[i](tog, 3600000, now)
        if i == 0 then q0 = t.q end
        local c = counters[i](tog, 1000000)
        if i % 10 == 0 then result = result + c.cv end
    end
    if q0 then result = -1 end
    return result
end
