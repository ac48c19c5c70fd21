-- MOD in a loop body, as modulo.st.
return function()
    local result = 0
    for i = 1, 100000 do
        if i % 3 == 0 or i % 5 == 0 then result = result + i % 7 end
    end
    return result
end
