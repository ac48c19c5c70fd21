-- Conversions as conv.st: REAL_TO_INT rounds to the nearest integer, ties to even (the
-- multiples of 1/16 used here are exact in single precision, ties included).
local floor = math.floor
local function round_even(x)
    local f = floor(x)
    local d = x - f
    if d > 0.5 then return f + 1 end
    if d < 0.5 then return f end
    if f % 2 == 0 then return f end
    return f + 1
end
return function()
    local result = 0
    for i = 1, 10000 do
        local r = i * 0.3125
        local n = round_even(r)
        local w = n & 0xFFFF
        result = result + n + w // 2 + round_even(r * 2.0) - n
    end
    return result
end
