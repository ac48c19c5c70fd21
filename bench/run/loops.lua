-- FOR, WHILE and REPEAT loops as loops.st.
return function()
    local result = 0
    for i = 1, 200 do
        local j = 0
        while j < i do
            j = j + 1
            result = result + 1
        end
        local k = 0
        repeat
            k = k + 2
            result = result + 1
        until k >= i
    end
    return result
end
