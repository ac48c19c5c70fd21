-- Boolean logic (AND, OR, XOR, NOT) as logic.st.
return function()
    local result = 0
    local a, b, c = false, true, false
    for i = 1, 20000 do
        a = not a
        b = a ~= b
        c = (a and b) or not c
        local e = (a or c) and not (b and c)
        if e then result = result + 1 end
    end
    return result
end
