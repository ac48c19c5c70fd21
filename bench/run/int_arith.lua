-- INT arithmetic (+, -, *, /) as int_arith.st; every value stays within 16 bits.
return function()
    local result = 0
    for i = 1, 20000 do
        local a = i // 7 + 3
        local b = a * 2 - i // 100
        local c = (a - b) * 3 + i // 3
        result = result + c - a
    end
    return result
end
