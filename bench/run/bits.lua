-- Bit strings (WORD and DWORD: AND, OR, XOR, NOT, SHL, SHR, ROL, ROR) as bits.st.
return function()
    local result = 0
    local w = 0x1234
    local d = 0x89ABCDEF
    for i = 1, 10000 do
        w = (((w << 3) | (w >> 13)) & 0xFFFF) ~ 0x00FF
        w = (w & 0xF0F0) | (w >> 4)
        d = (((d >> 5) | (d << 27)) & 0xFFFFFFFF) ~ ((d << 2) & 0xFFFFFFFF)
        d = d | (0x00010000 & (~d & 0xFFFFFFFF))
        result = result + (w & 0xF) + (d & 0xF)
    end
    return result
end
