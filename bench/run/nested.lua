-- The same nested arithmetic loop as nested.st.
local function nested()
    local acc = 0
    for i = 1, 300 do
        for j = 1, 300 do
            acc = acc + (i * j - j * i) + i - j + 1
        end
    end
    return acc
end
return nested
