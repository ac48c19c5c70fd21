-- DINT arithmetic beyond 2^24 as dint_arith.st (no value leaves 32 bits; all stay positive
-- where divided, so // truncates as the PLC does).
local function tdiv(a, b)
    local q = a // b
    if (a % b ~= 0) and ((a < 0) ~= (b < 0)) then q = q + 1 end
    return q
end
return function()
    local result = 0
    local x = 100000000
    for i = 1, 100000 do
        x = x + i * 3 - i // 2
        if x > 2000000000 then x = x - 1000000000 end
        local y = x // 1000 - i * 7
        result = result + tdiv(y, 1000)
    end
    return result
end
