-- REAL arithmetic as real_arith.st; every value is exact in single precision.
return function()
    local result = 0
    local x = 0.0
    for i = 1, 20000 do
        x = x + 0.25
        local y = x * 2.0 - x / 4.0
        local z = (y - x) * 0.5 + 1.0
        if z > 100.0 then result = result + 1 end
    end
    return result
end
