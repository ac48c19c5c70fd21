-- Mathematics (SQRT, ABS, SIN, COS, EXP, LN, EXPT, ATAN) as math.st; ST computes in single
-- precision, so the results agree to a relative tolerance only.
local sqrt, abs, sin, cos, exp, log, atan = math.sqrt, math.abs, math.sin, math.cos, math.exp,
    math.log, math.atan
return function()
    local result = 0.0
    for i = 1, 5000 do
        local x = i * 0.001
        local s = sqrt(x) + abs(sin(x) - cos(x)) + exp(x) - log(x + 1.0) + x ^ 2.0 + atan(x)
        result = result + s
    end
    return result
end
