-- 5,000 calls of a POU per run that updates its own state, as calls.st with calls.lib.st (the
-- state lives on from run to run, as the POU's variables do from scan to scan).
local k, result = 0, 0
local function accumulate()
    k = k + 1
    if k > 6 then k = 0 end
    result = result + k
end
return function()
    for i = 1, 5000 do accumulate() end
    return result
end
