-- The same sieve as sieve.st: 1,000 flags, one pass per call.
local function sieve()
    local flags = {}
    for i = 0, 999 do flags[i] = true end
    flags[0] = false
    flags[1] = false
    for i = 2, 31 do
        if flags[i] then
            local j = i * i
            while j <= 999 do
                flags[j] = false
                j = j + i
            end
        end
    end
    local count = 0
    for i = 0, 999 do
        if flags[i] then count = count + 1 end
    end
    return count
end
return sieve
