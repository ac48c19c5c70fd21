/*
 * Runs the machine's built-in functions: text functions, single-precision mathematics, conversions
 * and selection. call_builtin takes the arguments as an array it may move from. call_text_builtin
 * reads each argument in place through a pointer to it. Both reach the same text code through an
 * accessor `a(i)`, so they cannot differ. text_result_length and text_builtin_into serve faster
 * paths. One gives a result's length without building the text, and the other writes the result
 * into an existing string. TextArg gives any argument's text, formatting only values that are not
 * String or Enum. A text result that is too long yields an empty PlcValue with the error set.
 */
#include "builtins.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arith.hpp"
#include "brannox/rt/text.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/stc/value_views.hpp"

namespace brannox::rt::detail {

using stc::Opcode;
using stc::PlcValue;
using stc::ValueKind;
using namespace stc::views;

namespace {

// The text of an argument without copying String and Enum payloads.
class TextArg {
  public:
    // A String or Enum is viewed where it lies, so that argument must outlive this object. Any
    // other value is formatted into own_ and viewed there, so the view lives only as long as this
    // TextArg.
    explicit TextArg(const PlcValue& v) {
        if (v.is(ValueKind::String) || v.is(ValueKind::Enum)) {
            view_ = v.text();
        } else {
            append_value_text(own_, v);
            view_ = own_;
        }
    }
    std::string_view view() const { return view_; }

  private:
    // Holds the formatted text of a non-text argument; it stays empty for String and Enum.
    std::string own_;
    std::string_view view_;
};

// A 1-based position or a count from as_i32: negative ones count as very large.
std::uint64_t unsigned_count(const PlcValue& v) { return static_cast<std::uint32_t>(as_i32(v)); }
// Turns a 1-based position into a 0-based offset, and position 0 acts like 1. MID at position 3
// starts at offset 2. A position of -1 becomes 4294967294, which every caller clamps to the text's
// end.
std::uint64_t start_offset(const PlcValue& pos) {
    const std::uint64_t p = unsigned_count(pos);
    return p == 0 ? 0 : p - 1;
}

PlcValue str(std::string_view s) { return PlcValue::String(std::string(s)); }

// Accepts an optional sign and then decimal digits only. An empty text, any other character, or a
// value outside DINT gives 0.
PlcValue string_to_int(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return PlcValue::Dint(0);
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return PlcValue::Dint(0);
        value = value * 10 + (c - '0');
        // Stops long digit strings before the 64-bit value can overflow. The bound admits
        // 2147483648, so "-2147483648" is accepted, while "2147483648" is rejected below.
        if (value > 2147483648LL) return PlcValue::Dint(0);
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return PlcValue::Dint(0);
    return PlcValue::Dint(static_cast<std::int32_t>(value));
}

// Reads an optional sign by hand, because the general form of from_chars accepts no leading '+'.
PlcValue string_to_real(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // Decimal digits, fraction, exponent, or inf / infinity / nan; nothing around it.
    if (body.empty() || body.find('(') != std::string_view::npos || body.find_first_of("+-") == 0)
        return PlcValue::Real(0.0f);
    float value = 0.0f;
    auto r =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Text left over after the number, as in "1.5x", gives 0.
    if (r.ptr != body.data() + body.size()) return PlcValue::Real(0.0f);
    if (r.ec == std::errc::result_out_of_range) {
        const std::string copy(body);
        value = std::strtof(copy.c_str(), nullptr);  // the infinity or zero it rounds to
    } else if (r.ec != std::errc()) {
        return PlcValue::Real(0.0f);
    }
    return PlcValue::Real(negative ? -value : value);
}

// Negates through unsigned arithmetic, so INT -32768 and DINT -2147483648 wrap to themselves
// instead of overflowing. Every other variant is returned as it is.
PlcValue abs_value(PlcValue x) {
    switch (x.kind()) {
        case ValueKind::Int: {
            const std::int16_t v = x.as_int();
            return PlcValue::Int(
                v < 0 ? static_cast<std::int16_t>(0u - static_cast<std::uint16_t>(v)) : v);
        }
        case ValueKind::Dint: {
            const std::int32_t v = x.as_dint();
            return PlcValue::Dint(
                v < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v);
        }
        case ValueKind::Real:
            return PlcValue::Real(std::fabs(x.as_real()));
        default:
            return x;
    }
}

// MAX and MIN: integer arguments compare exactly and the chosen one is the result as it is;
// otherwise the larger (smaller) single-precision number, the other one when one is NaN.
PlcValue extreme(PlcValue* a, bool max) {
    if (is_arith_int(a[0].kind()) && is_arith_int(a[1].kind())) {
        // Ties keep the first argument, so MAX(INT 5, DINT 5) returns the INT. The chosen element
        // is moved out of the array.
        const bool first = max ? as_i64(a[0]) >= as_i64(a[1]) : as_i64(a[0]) <= as_i64(a[1]);
        return std::move(a[first ? 0 : 1]);
    }
    const float x = as_f32(a[0]), y = as_f32(a[1]);
    return PlcValue::Real(max ? std::fmax(x, y) : std::fmin(x, y));
}

// LIMIT(mn, in, mx): the argument itself, compared exactly when all three are integers.
PlcValue limit(PlcValue* a) {
    bool below, above;
    if (is_arith_int(a[0].kind()) && is_arith_int(a[1].kind()) && is_arith_int(a[2].kind())) {
        const std::int64_t mn = as_i64(a[0]), in = as_i64(a[1]), mx = as_i64(a[2]);
        below = in < mn;
        above = in > mx;
    } else {
        const float mn = as_f32(a[0]), in = as_f32(a[1]), mx = as_f32(a[2]);
        below = in < mn;
        above = in > mx;
    }
    // below is tested first, so LIMIT(10, 5, 3) gives 10 when mn exceeds mx. In the float path a
    // NaN input fails both comparisons and is returned as it is.
    return std::move(a[below ? 0 : above ? 2 : 1]);
}

// Gives the name REPLACE to every opcode other than CONCAT and INSERT. Only text_fits calls it,
// and only for those three opcodes.
std::string too_long(Opcode op, std::uint64_t bytes) {
    const char* name = op == Opcode::Concat      ? "CONCAT"
                       : op == Opcode::StrInsert ? "INSERT"
                                                 : "REPLACE";
    return std::string(name) + ": text result of " + std::to_string(bytes) +
           " bytes is too long (at most " + std::to_string(kMaxTextBytes) + " bytes)";
}

// The texts that CONCAT, INSERT and REPLACE would join: longer than kMaxTextBytes sets the
// error.
bool text_fits(Opcode op, std::uint64_t bytes, std::string& error) {
    if (bytes <= kMaxTextBytes) return true;
    error = too_long(op, bytes);
    return false;
}

// The part of the text s that LEFT, RIGHT or MID (op) gives, with the counts of `a`.
template <typename Arg>
std::string_view text_part(Opcode op, std::string_view s, Arg a) {
    switch (op) {
        case Opcode::StrLeft:
            return s.substr(0, utf8_advance(s, unsigned_count(a(1))));
        case Opcode::StrRight: {
            const std::size_t chars = utf8_length(s);
            const std::uint64_t n = unsigned_count(a(1));
            // A count at or beyond the character count, negative ones included, gives the whole
            // text. Otherwise the first chars - n characters are skipped: RIGHT("abcde", 2) skips
            // 3 and gives "de".
            if (n >= chars) return s;
            return s.substr(utf8_advance(s, chars - n));
        }
        default: {  // MID
            // The second argument is the 1-based start and the third is the length in characters.
            // MID("abcdef", 3, 2) gives "cdef" and then "cd".
            std::string_view rest = s.substr(utf8_advance(s, start_offset(a(1))));
            return rest.substr(0, utf8_advance(rest, unsigned_count(a(2))));
        }
    }
}

template <typename Arg>
std::uint64_t concat_bytes(Arg a, std::size_t count) {
    std::uint64_t bytes = 0;
    // Sums in 64 bits, so the comparison with kMaxTextBytes cannot overflow. Each non-text
    // argument is formatted here, and formatted again when the text is appended.
    for (std::size_t k = 0; k < count; ++k) bytes += TextArg(a(k)).view().size();
    return bytes;
}

// The text built-ins. `a(i)` is the i-th argument; none is changed or moved from, so the
// machine can also hand them the variables and constants themselves.
template <typename Arg>
PlcValue text_builtin(Opcode op, Arg a, std::size_t count, std::string& error) {
    switch (op) {
        // Strings. LEFT, RIGHT and MID count characters; the others count bytes, with offsets
        // inside a multi-byte character moved to a character boundary.
        case Opcode::StrLen:
            // Counts bytes, not characters, so a multi-byte character adds more than 1.
            return PlcValue::Dint(static_cast<std::int32_t>(TextArg(a(0)).view().size()));
        case Opcode::StrLeft:
        case Opcode::StrRight:
        case Opcode::StrMid: {
            TextArg s(a(0));
            return str(text_part(op, s.view(), a));
        }
        case Opcode::Concat: {
            // The size is checked before anything is allocated. On failure the result is an empty
            // PlcValue with the error set.
            const std::uint64_t bytes = concat_bytes(a, count);
            if (!text_fits(op, bytes, error)) return PlcValue();
            std::string out;
            out.reserve(bytes);
            for (std::size_t k = 0; k < count; ++k) out += TextArg(a(k)).view();
            return PlcValue::String(std::move(out));
        }
        case Opcode::StrInsert: {
            TextArg s(a(0)), ins(a(1));
            // INSERT("abc", "X", 2) cuts at offset 1 and gives "aXbc". A start past the end is
            // clamped to the end, so the text is appended.
            if (!text_fits(op, s.view().size() + ins.view().size(), error)) return PlcValue();
            const std::size_t at =
                utf8_floor(s.view(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                         start_offset(a(2)), s.view().size())));
            std::string out;
            out.reserve(s.view().size() + ins.view().size());
            out += s.view().substr(0, at);
            out += ins.view();
            out += s.view().substr(at);
            return PlcValue::String(std::move(out));
        }
        case Opcode::StrDelete:
        case Opcode::StrReplace: {
            const bool replace = op == Opcode::StrReplace;
            TextArg s(a(0));
            // The check adds the whole replacement to the whole text, an upper bound, since a part
            // is removed. DELETE can only shrink, so it needs no check.
            if (replace && !text_fits(op, s.view().size() + TextArg(a(1)).view().size(), error))
                return PlcValue();
            const PlcValue& pos = a(replace ? 2 : 1);
            const PlcValue& count = a(replace ? 3 : 2);
            const std::uint64_t len = s.view().size();
            // Both bounds are clamped to the length, and the 64-bit sum cannot overflow.
            // DELETE("abcdef", 2, 3) removes offsets 1 to 4 and gives "aef".
            const std::uint64_t start = std::min(start_offset(pos), len);
            const std::uint64_t end = std::min(start + unsigned_count(count), len);
            // The start moves down and the end moves up to character boundaries. A character cut
            // in part is therefore removed whole.
            const std::size_t from = utf8_floor(s.view(), static_cast<std::size_t>(start));
            const std::size_t to = utf8_ceil(s.view(), static_cast<std::size_t>(end));
            std::string out(s.view().substr(0, from));
            if (replace) out += TextArg(a(1)).view();
            out += s.view().substr(to);
            return PlcValue::String(std::move(out));
        }
        case Opcode::StrFind: {
            TextArg s(a(0)), needle(a(1));
            // Gives a 1-based byte position, or 0 when the needle is absent. An empty needle is
            // found at 1.
            const std::size_t at = s.view().find(needle.view());
            return PlcValue::Dint(at == std::string_view::npos ? 0
                                                               : static_cast<std::int32_t>(at + 1));
        }

        default:
            // Gives an empty value with no error set, for opcodes outside is_text_builtin.
            return PlcValue();
    }
}

// The arguments of a text call read where they are, through pointers to them.
auto pointed_args(const PlcValue* const* args) {
    // Captures only the pointer array, so the values pointed to must outlive the call.
    return [args](std::size_t i) -> const PlcValue& { return *args[i]; };
}

}  // namespace

// Lists exactly the opcodes text_builtin handles. call_builtin sends these to it.
bool is_text_builtin(Opcode op) {
    switch (op) {
        case Opcode::StrLen:
        case Opcode::StrLeft:
        case Opcode::StrRight:
        case Opcode::StrMid:
        case Opcode::Concat:
        case Opcode::StrInsert:
        case Opcode::StrDelete:
        case Opcode::StrReplace:
        case Opcode::StrFind:
            return true;
        default:
            return false;
    }
}

PlcValue call_text_builtin(Opcode op, const PlcValue* const* args, std::size_t count,
                           std::string& error) {
    return text_builtin(op, pointed_args(args), count, error);
}

// Gives the byte length of a LEFT, RIGHT, MID or CONCAT result without building it. It returns
// false, with no error set, for other opcodes and for a CONCAT that would be too long.
bool text_result_length(Opcode op, const PlcValue* const* args, std::size_t count,
                        std::int32_t& out) {
    const auto a = pointed_args(args);
    switch (op) {
        case Opcode::StrLeft:
        case Opcode::StrRight:
        case Opcode::StrMid:
            out = static_cast<std::int32_t>(text_part(op, TextArg(a(0)).view(), a).size());
            return true;
        case Opcode::Concat: {
            const std::uint64_t bytes = concat_bytes(a, count);
            if (bytes > kMaxTextBytes) return false;
            out = static_cast<std::int32_t>(bytes);
            return true;
        }
        default:
            return false;
    }
}

// Builds the result in out and reuses its storage. Every false return happens before out is
// written, so on false out is unchanged.
bool text_builtin_into(Opcode op, const PlcValue* const* args, std::size_t count,
                       std::string& out) {
    const auto a = pointed_args(args);
    switch (op) {
        case Opcode::StrLeft:
        case Opcode::StrRight:
        case Opcode::StrMid: {
            TextArg s(a(0));
            out.assign(text_part(op, s.view(), a));  // assign copes with a part of out itself
            return true;
        }
        case Opcode::Concat: {
            // The fixed array holds four parts, so calls with more arguments are refused.
            if (count > 4) return false;
            // Fills the unused slots with the first argument. The loops stop at count and never
            // read them.
            const PlcValue& none = a(0);
            const TextArg parts[4] = {TextArg(a(0)), TextArg(count > 1 ? a(1) : none),
                                      TextArg(count > 2 ? a(2) : none),
                                      TextArg(count > 3 ? a(3) : none)};
            std::uint64_t bytes = 0;
            for (std::size_t k = 0; k < count; ++k) bytes += parts[k].view().size();
            if (bytes > kMaxTextBytes) return false;
            // out may be the first argument's own text (`t := CONCAT(t, ...)`), which then
            // stays; as a later argument it would change under the appends.
            for (std::size_t k = 1; k < count; ++k)
                if (parts[k].view().data() == out.data()) return false;
            // When the first part is already out's own text, it stays in place and only the rest
            // is appended. For `t := CONCAT(t, 'x')` just 'x' is copied.
            if (parts[0].view().data() != out.data()) out.assign(parts[0].view());
            // Reserving may move out's buffer. The check above made sure that no later part starts
            // in that buffer.
            out.reserve(bytes);
            for (std::size_t k = 1; k < count; ++k) out += parts[k].view();
            return true;
        }
        default:
            return false;
    }
}

// Abs, Sel, Limit, Max and Min may move from the array, so the caller must not reuse the arguments
// afterwards.
PlcValue call_builtin(Opcode op, PlcValue* a, std::size_t count, std::string& error) {
    if (is_text_builtin(op))
        return text_builtin(
            op, [a](std::size_t i) -> const PlcValue& { return a[i]; }, count, error);
    switch (op) {
        // Mathematics, single precision.
        case Opcode::Sqrt:
            // Each function reads its argument as a float. A value outside the function's domain,
            // such as the square root of -1, gives NaN under the rules of <cmath>.
            return PlcValue::Real(std::sqrt(as_f32(a[0])));
        case Opcode::Ln:
            return PlcValue::Real(std::log(as_f32(a[0])));
        case Opcode::Log:
            return PlcValue::Real(std::log10(as_f32(a[0])));
        case Opcode::Exp:
            return PlcValue::Real(std::exp(as_f32(a[0])));
        case Opcode::Sin:
            return PlcValue::Real(std::sin(as_f32(a[0])));
        case Opcode::Cos:
            return PlcValue::Real(std::cos(as_f32(a[0])));
        case Opcode::Tan:
            return PlcValue::Real(std::tan(as_f32(a[0])));
        case Opcode::Asin:
            return PlcValue::Real(std::asin(as_f32(a[0])));
        case Opcode::Acos:
            return PlcValue::Real(std::acos(as_f32(a[0])));
        case Opcode::Atan:
            return PlcValue::Real(std::atan(as_f32(a[0])));
        case Opcode::Abs:
            return abs_value(std::move(a[0]));
        case Opcode::Trunc:
            // The three differ only in rounding before saturate_i32: -2.5 becomes -2 by TRUNC, -3
            // by FLOOR and -2 by CEIL.
            return PlcValue::Dint(saturate_i32(std::trunc(as_f32(a[0]))));
        case Opcode::Floor:
            return PlcValue::Dint(saturate_i32(std::floor(as_f32(a[0]))));
        case Opcode::Ceil:
            return PlcValue::Dint(saturate_i32(std::ceil(as_f32(a[0]))));
        case Opcode::Expt:
            return PlcValue::Real(std::pow(as_f32(a[0]), as_f32(a[1])));

        // Conversions.
        case Opcode::IntToReal:
        case Opcode::RealToInt:
        case Opcode::IntToBool:
        case Opcode::BoolToInt:
        case Opcode::WordToInt:
        case Opcode::DwordToInt:
        case Opcode::IntToWord:
        case Opcode::IntToDword:
        case Opcode::DwordToReal:
        case Opcode::RealToDword: {
            // All ten conversions share numeric_conversion, which writes into out.
            PlcValue out;
            numeric_conversion(op, a[0], out);
            return out;
        }
        case Opcode::IntToString:
            return PlcValue::String(std::to_string(as_i32(a[0])));
        case Opcode::RealToString: {
            std::string out;
            append_fixed(out, as_f32(a[0]), 3);
            return PlcValue::String(std::move(out));
        }
        case Opcode::StringToInt:
            return string_to_int(TextArg(a[0]).view());
        case Opcode::StringToReal:
            return string_to_real(TextArg(a[0]).view());

        // Selection.
        case Opcode::Sel:
            // SEL picks the second argument on FALSE and the third on TRUE, and moves the chosen
            // one out.
            return as_bool(a[0]) ? std::move(a[2]) : std::move(a[1]);
        case Opcode::Limit:
            return limit(a);
        case Opcode::Max:
            return extreme(a, true);
        case Opcode::Min:
            return extreme(a, false);
        default:
            // An opcode not handled here gives DINT 0 without setting the error.
            return PlcValue::Dint(0);
    }
}

}  // namespace brannox::rt::detail
