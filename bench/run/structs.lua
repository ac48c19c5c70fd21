-- Struct fields read and written in a loop, as structs.st (tables with fields in Lua).
local function tdiv(a, b)
    local q = a // b
    if (a % b ~= 0) and ((a < 0) ~= (b < 0)) then q = q + 1 end
    return q
end
return function()
    local p = {x = 1, y = 2, z = 3}
    local q = {x = 0, y = 0, z = 0}
    local result = 0
    for i = 1, 10000 do
        q.x = p.y + i
        q.y = p.z - i
        q.z = p.x - q.x
        p.x = tdiv(q.y, 2)
        p.y = tdiv(q.z, 2)
        p.z = tdiv(q.x, 2)
        result = result + p.x - p.y + p.z
    end
    return result
end
