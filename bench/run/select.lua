-- Selection (MAX, MIN, LIMIT, SEL, MUX) as select.st.
local max, min = math.max, math.min
return function()
    local result = 0
    for i = 1, 20000 do
        local a = max(i, 5000)
        local b = min(a, 15000)
        local c = max(1000, min(i * 2, 30000))
        local d
        if i > 10000 then d = b else d = a end
        local k = i % 3
        local e
        if k == 0 then e = a elseif k == 1 then e = b else e = c end
        result = result + (d + e + c) // 100
    end
    return result
end
