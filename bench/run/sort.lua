-- Bubble sort of 100 pseudo-random DINTs in an array, as sort.st.
return function()
    local arr = {}
    local x = 12345
    for i = 1, 100 do
        x = (x * 1103 + 12345) % 65536
        arr[i] = x
    end
    for i = 1, 99 do
        for j = 1, 100 - i do
            if arr[j] > arr[j + 1] then
                arr[j], arr[j + 1] = arr[j + 1], arr[j]
            end
        end
    end
    return arr[1] + arr[50] * 3 + arr[100] * 7
end
