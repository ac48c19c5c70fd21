-- Strings (CONCAT, RIGHT, LEN, FIND, MID, LEFT) as strings.st. MID(s, pos, n) takes n
-- characters from position pos; FIND answers the 1-based position or 0.
local sub, find = string.sub, string.find
return function()
    local result = 0
    local s = "hello"
    for i = 1, 2000 do
        local t = s .. "xy"
        s = sub(t, -5)
        result = result + #t + (find(t, "lo", 1, true) or 0) + #sub(t, 2, 4) + #sub(t, 1, 2)
    end
    return result
end
