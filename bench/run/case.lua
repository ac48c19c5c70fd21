-- A CASE state machine with single labels, lists and ranges, as case.st.
return function()
    local state = 0
    local result = 0
    for i = 1, 50000 do
        if state == 0 then state = 1; result = result + 1
        elseif state == 1 or state == 2 then state = state + 1
        elseif state >= 3 and state <= 5 then state = state + 3
        elseif state == 6 then state = 10
        elseif state >= 7 and state <= 9 then state = 0
        elseif state == 10 then state = 11; result = result + 2
        elseif state >= 11 and state <= 14 then state = state + 1
        elseif state == 15 then state = 20
        elseif state == 20 or state == 21 or state == 22 then state = 23
        elseif state >= 23 and state <= 30 then state = 7
        else state = 0
        end
    end
    return result
end
