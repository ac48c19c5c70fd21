-- Every comparison operator on INT, DINT and REAL values, as compare.st.
return function()
    local result = 0
    local r = 0.0
    for i = 1, 10000 do
        local a = i // 3
        local d = i * 500
        r = r + 0.5
        if a < 2000 then result = result + 1 end
        if a <= 1500 then result = result + 1 end
        if a > 2500 then result = result + 1 end
        if a >= 3000 then result = result + 1 end
        if a == 1234 then result = result + 1 end
        if a ~= 77 then result = result + 1 end
        if d < 2000000 then result = result + 1 end
        if d >= 4000000 then result = result + 1 end
        if d == 2500000 then result = result + 1 end
        if d ~= 500 then result = result + 1 end
        if r < 1000.0 then result = result + 1 end
        if r >= 4000.0 then result = result + 1 end
        if r == 2500.0 then result = result + 1 end
        if r ~= 0.5 then result = result + 1 end
    end
    return result
end
