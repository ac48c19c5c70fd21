// Code generator: expressions, built-in functions and operand encodings.

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "brannox/frontend/analysis/symbol_table.hpp"
#include "codegen_impl.hpp"

namespace brannox::stc {

namespace fe = brannox::frontend;

// ---------------------------------------------------------------------------------------------
// Encodings

namespace {

// Parses the whole text as a fixed-notation decimal such as "1.5". An exponent, a stray character
// or any other leftover input makes the parse fail and gives nullopt, so a caller can tell an
// unreadable number from zero.
std::optional<double> read_decimal(const std::string& text) {
    double v = 0.0;
    auto [p, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// Maps a double onto int32 by saturating rather than wrapping. NaN gives 0, anything at or beyond
// either bound gives that bound, and the rest truncate toward zero. For example, -2.7 gives -2 and
// 3e9 gives 2147483647.
std::int32_t clamp_truncate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::trunc(v));
}

// Adds in uint32 and converts back, so the sum wraps modulo 2^32 without signed-overflow undefined
// behaviour. For example, 2147483647 + 1 gives -2147483648.
std::int32_t wrap_add32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Accepts exactly the six ASCII whitespace characters, independent of the current locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Turns a duration literal into a signed int32 count of milliseconds. It trims whitespace, skips
// everything up to and including '#', reads one optional sign, and then sums each number times the
// factor of the letter that ends it. For example, "T#1h30m" gives 3,600,000 + 1,800,000 =
// 5,400,000, and "T#1.5s" gives 1.5 * 1000 = 1500.
std::int32_t parse_time_literal(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // A sign right after the '#' (or at the start of a bare body) applies to the whole value.
    bool negative = false;
    std::size_t body = text.find('#');
    // Without a '#' the body starts at position 0, so a bare "500" is read as 500 ms.
    body = body == std::string_view::npos ? 0 : body + 1;
    if (body < text.size() && (text[body] == '-' || text[body] == '+')) {
        negative = text[body] == '-';
        ++body;
    }
    // Each number is a run of digits and points (underscores dropped) ended by its unit. A run
    // of at most 15 digits alone is its value exactly, as reading it as a decimal would give;
    // any other run is read as written.
    std::int32_t acc = 0;
    // start == npos means no number is open. Letters, spaces and other characters seen while no
    // number is open are skipped.
    std::size_t start = std::string_view::npos;  // the current number's first character
    std::uint64_t whole = 0;
    std::size_t digits = 0;
    bool point = false;
    // Rebuilds the current number's text from start to end without its underscores. Underscores
    // are skipped inside a run without closing it, so "1_000" needs them removed before it can be
    // parsed as "1000".
    auto number_text = [&](std::size_t end) {
        std::string number;
        for (std::size_t k = start; k < end; ++k)
            if (text[k] != '_') number += text[k];
        return number;
    };
    for (std::size_t i = body; i < text.size(); ++i) {
        char c = text[i];
        if ((c >= '0' && c <= '9') || c == '.') {
            if (start == std::string_view::npos) {
                start = i;
                whole = 0;
                digits = 0;
                point = false;
            }
            if (c == '.') {
                point = true;
            } else {
                // Only the first 15 digits are accumulated, because any 15-digit value is below
                // 2^53 and therefore converts to double exactly. Longer runs are re-read as text
                // instead.
                if (digits < 15) whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
                ++digits;
            }
            continue;
        }
        // Underscores separate digit groups inside a number: 1_000ms is 1000 ms.
        if (c == '_') continue;
        // Any character other than a digit, point or underscore closes the open number. A letter
        // other than d, h, m or s, or a space, closes it with factor 1.
        if (start == std::string_view::npos) continue;
        double factor = 1.0;
        switch (c) {
            case 'd':
            case 'D':
                factor = 86'400'000.0;
                break;
            case 'h':
            case 'H':
                factor = 3'600'000.0;
                break;
            case 'm':
            case 'M':
                factor = (i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'S'))
                             ? 1.0
                             : 60'000.0;
                break;
            case 's':
            case 'S':
                factor = 1'000.0;
                break;
            default:
                break;
        }
        // Each term is clamped to int32 on its own, but the running sum wraps. For example, two
        // terms of 24d, at 2,073,600,000 each, add past 2^31 and wrap to a negative value.
        if (!point && digits <= 15) {
            acc = wrap_add32(acc, clamp_truncate(static_cast<double>(whole) * factor));
        } else if (auto v = read_decimal(number_text(i))) {
            acc = wrap_add32(acc, clamp_truncate(*v * factor));
        }
        // Closes the number so that the next digit starts a fresh run with its own whole, digit
        // count and point flag.
        start = std::string_view::npos;
    }
    // A last number without a unit is milliseconds, when it is a whole number that fits.
    if (start != std::string_view::npos && !point) {
        // Up to 9 digits is at most 999,999,999, which always fits in int32. Longer runs go
        // through from_chars, whose range check drops a value such as 5000000000 instead of
        // wrapping it.
        if (digits <= 9) {
            acc = wrap_add32(acc, static_cast<std::int32_t>(whole));
        } else {
            const std::string number = number_text(text.size());
            std::int32_t v = 0;
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
            if (ec == std::errc() && p == number.data() + number.size()) acc = wrap_add32(acc, v);
        }
    }
    // Negates modulo 2^32. -2147483648 stays unchanged because it has no positive counterpart in
    // int32.
    if (negative) acc = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(acc));
    return acc;
}

namespace {
// Reads a whole view as an unsigned decimal after dropping one leading '+'. An empty view, a '-',
// any other character or an overflow gives nullopt.
std::optional<std::uint64_t> read_unsigned(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}
}  // namespace

// Packs a direct I/O address into one operand. The area is shifted left by 28 and the size by 24,
// the index is masked to its low 24 bits, and 0x11000000 is added, all in uint32 arithmetic.
std::int32_t encode_direct_address(fe::AddressArea area, fe::AddressSize size,
                                   std::string_view address) {
    std::uint64_t index = 0;
    std::size_t dot = address.find('.');
    bool done = false;
    // Exactly one dot means byte.bit, whose bit index is byte * 8 + bit. For example, "2.3" gives
    // 19 (0x13).
    if (dot != std::string_view::npos && address.find('.', dot + 1) == std::string_view::npos) {
        auto a = read_unsigned(address.substr(0, dot));
        auto b = read_unsigned(address.substr(dot + 1));
        if (a && b) {
            index = *a * 8 + *b;
            done = true;
        }
    }
    // Any address that is not a readable byte.bit pair is read as one plain number. Addresses like
    // "1.2.3" or "1." then fail to read and encode index 0.
    if (!done) index = read_unsigned(address).value_or(0);
    std::uint32_t v = (static_cast<std::uint32_t>(area) << 28) +
                      (static_cast<std::uint32_t>(size) << 24) +
                      static_cast<std::uint32_t>(index & 0xFFFFFF) + 0x11000000u;
    return static_cast<std::int32_t>(v);
}

// Gives an Identifier's name, or a Member's member name without its base. Every other kind of
// expression gives "?".
std::string expression_name(const Expression& e) {
    if (const auto* id = e.as<fe::expr::Identifier>()) return id->name;
    if (const auto* m = e.as<fe::expr::Member>()) return m->member;
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Built-in functions

namespace {

// Maps upper-case function names to the opcode their call emits. Callers look names up through
// upper_type_name, so calls match in any letter case. Most conversions have two spellings that map
// to the same opcode. The function-local static table is built once, on first use.
const std::unordered_map<std::string, Opcode>& builtin_functions() {
    static const std::unordered_map<std::string, Opcode> table = {
        {"SQRT", Opcode::Sqrt},
        {"LN", Opcode::Ln},
        {"LOG", Opcode::Log},
        {"EXP", Opcode::Exp},
        {"SIN", Opcode::Sin},
        {"COS", Opcode::Cos},
        {"TAN", Opcode::Tan},
        {"ASIN", Opcode::Asin},
        {"ACOS", Opcode::Acos},
        {"ATAN", Opcode::Atan},
        {"ABS", Opcode::Abs},
        {"TRUNC", Opcode::Trunc},
        {"FLOOR", Opcode::Floor},
        {"CEIL", Opcode::Ceil},
        {"EXPT", Opcode::Expt},
        {"SHL", Opcode::Shl},
        {"SHR", Opcode::Shr},
        {"ROL", Opcode::Rol},
        {"ROR", Opcode::Ror},
        {"LEN", Opcode::StrLen},
        {"LEFT", Opcode::StrLeft},
        {"RIGHT", Opcode::StrRight},
        {"MID", Opcode::StrMid},
        {"CONCAT", Opcode::Concat},
        {"INSERT", Opcode::StrInsert},
        {"DELETE", Opcode::StrDelete},
        {"REPLACE", Opcode::StrReplace},
        {"FIND", Opcode::StrFind},
        {"SEL", Opcode::Sel},
        {"MUX", Opcode::Mux},
        {"LIMIT", Opcode::Limit},
        {"MAX", Opcode::Max},
        {"MIN", Opcode::Min},
        {"MOVE", Opcode::Move},
        {"INT_TO_REAL", Opcode::IntToReal},
        {"INT2REAL", Opcode::IntToReal},
        {"REAL_TO_INT", Opcode::RealToInt},
        {"REAL2INT", Opcode::RealToInt},
        {"INT_TO_BOOL", Opcode::IntToBool},
        {"INT2BOOL", Opcode::IntToBool},
        {"BOOL_TO_INT", Opcode::BoolToInt},
        {"BOOL2INT", Opcode::BoolToInt},
        {"INT_TO_STRING", Opcode::IntToString},
        {"INT2STRING", Opcode::IntToString},
        {"REAL_TO_STRING", Opcode::RealToString},
        {"REAL2STRING", Opcode::RealToString},
        {"STRING_TO_INT", Opcode::StringToInt},
        {"STRING2INT", Opcode::StringToInt},
        {"STRING_TO_REAL", Opcode::StringToReal},
        {"STRING2REAL", Opcode::StringToReal},
        {"WORD_TO_INT", Opcode::WordToInt},
        {"WORD2INT", Opcode::WordToInt},
        {"DWORD_TO_INT", Opcode::DwordToInt},
        {"DWORD2INT", Opcode::DwordToInt},
        {"INT_TO_WORD", Opcode::IntToWord},
        {"INT2WORD", Opcode::IntToWord},
        {"INT_TO_DWORD", Opcode::IntToDword},
        {"INT2DWORD", Opcode::IntToDword},
        {"DWORD_TO_REAL", Opcode::DwordToReal},
        {"DWORD2REAL", Opcode::DwordToReal},
        {"REAL_TO_DWORD", Opcode::RealToDword},
        {"REAL2DWORD", Opcode::RealToDword},
    };
    return table;
}

// The number of values a built-in function takes, for those that take a fixed number: its
// instruction pops exactly that many, whatever the call gave. CONCAT and MUX take any number.
std::optional<std::int32_t> fixed_arity(Opcode op) {
    switch (op) {
        case Opcode::Concat:
        case Opcode::Mux:
            return std::nullopt;
        case Opcode::Expt:
        case Opcode::Shl:
        case Opcode::Shr:
        case Opcode::Rol:
        case Opcode::Ror:
        case Opcode::StrLeft:
        case Opcode::StrRight:
        case Opcode::StrFind:
        case Opcode::Max:
        case Opcode::Min:
            return 2;
        case Opcode::StrMid:
        case Opcode::StrInsert:
        case Opcode::StrDelete:
        case Opcode::Sel:
        case Opcode::Limit:
            return 3;
        case Opcode::StrReplace:
            return 4;
        default:  // mathematics, LEN, MOVE and the conversions
            return 1;
    }
}

// Indexes the table by the operator's numeric value. This relies on BinaryOperator's values
// running from 0 to 14 in exactly the table's order, Add through Xor.
Opcode binary_opcode(fe::BinaryOperator op) {
    static constexpr Opcode kOps[] = {Opcode::Add,    Opcode::Sub, Opcode::Mul, Opcode::Div,
                                      Opcode::Modulo, Opcode::Pow, Opcode::Eq,  Opcode::Ne,
                                      Opcode::Lt,     Opcode::Le,  Opcode::Gt,  Opcode::Ge,
                                      Opcode::And,    Opcode::Or,  Opcode::Xor};
    return kOps[static_cast<std::size_t>(op)];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Expressions

std::optional<std::uint32_t> CodeGenerator::Impl::find_struct_field(std::uint32_t slot,
                                                                    std::string_view name) const {
    // Gives the position of the first field whose name matches exactly, compared case-sensitively.
    // It gives nullopt when the slot is out of range or its initial value is not a Struct.
    if (slot >= variable_slots.size()) return std::nullopt;
    const PlcValue& v = variable_slots[slot].value;
    if (!v.is(ValueKind::Struct)) return std::nullopt;
    const auto& fields = v.fields();
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name) return static_cast<std::uint32_t>(i);
    return std::nullopt;
}

// Only a named type can be a STRUCT. It is looked up by its upper-cased name, and an unknown type
// or an out-of-range field position gives nullptr.
const TypeSpec* CodeGenerator::Impl::struct_field_type(const TypeSpec* type,
                                                       std::uint32_t field) const {
    const auto* named = type ? type->as<fe::type_spec::Named>() : nullptr;
    if (!named) return nullptr;
    auto info = struct_types.find(fe::upper_type_name(named->name));
    if (info == struct_types.end() || field >= info->second.fields.size()) return nullptr;
    return info->second.fields[field].type;
}

// Works out the array shape of an expression from declarations alone, seeing through any
// parentheses. It gives nullopt when the shape cannot be known. In that case compile_index_value
// falls back to using the first index alone as the position.
std::optional<ArrayShape> CodeGenerator::Impl::static_array(const Expression& e) const {
    const Expression* cur = &e;
    while (const auto* p = cur->as<fe::expr::Paren>()) cur = p->inner.get();
    if (const auto* id = cur->as<fe::expr::Identifier>()) {
        const auto slot = variable_slot(id->name);
        const TypeSpec* type = slot ? declared_type(*slot) : nullptr;
        if (!type) return std::nullopt;
        return array_shape(*type);
    }
    if (const auto* ix = cur->as<fe::expr::Index>()) {
        // An element of a known array whose element type is itself an array.
        auto outer = static_array(*ix->base);
        // Only a full index reaches the element type. For a : ARRAY[0..3] OF ARRAY[1..5] OF INT,
        // the expression a[2] has the shape [1..5]. A partial index, such as m[1] on a
        // two-dimensional array, gives nullopt.
        if (!outer || outer->dims.size() != ix->indexes.size() || !outer->element)
            return std::nullopt;
        return array_shape(*outer->element);
    }
    if (const auto* m = cur->as<fe::expr::Member>()) {
        // A field of a structure variable, read as compile_member reads it: its declared type
        // is the field's type in the variable's STRUCT.
        const auto* base = m->base->as<fe::expr::Identifier>();
        // A base that names an ENUM type makes E.X an enumeration value, not a structure field, so
        // it has no array shape.
        if (!base || is_enum_type(fe::upper_type_name(base->name))) return std::nullopt;
        const auto slot = variable_slot(base->name);
        const auto field = slot ? find_struct_field(*slot, m->member) : std::nullopt;
        const TypeSpec* type = field ? struct_field_type(declared_type(*slot), *field) : nullptr;
        if (!type) return std::nullopt;
        return array_shape(*type);
    }
    return std::nullopt;
}

// Pushes the zero-based flat position of the element named by the indexes. On the error paths it
// still pushes 0, so the LoadArrayIndex that follows always finds a position on the stack.
void CodeGenerator::Impl::compile_index_value(const std::optional<ArrayShape>& shape,
                                              const frontend::TreeVector<Expression>& indexes,
                                              Span span, std::size_t depth) {
    if (indexes.empty()) {
        emit_with_operand(Opcode::PushDint, 0);
        return;
    }
    // An unknown shape, or one dimension starting at 0, needs no arithmetic because the index
    // already is the position.
    bool plain = !shape || (shape->dims.size() == 1 && shape->dims[0].low == 0);
    if (plain) {
        // Position = index: the first index alone (an array of unknown shape has no bounds).
        compile_expression(indexes.front(), depth + 1);
        // With an unknown shape, any extra indexes are neither compiled nor reported.
        if (shape && indexes.size() > 1)
            record_codegen_error("Too many indexes: the array has 1 dimension", span);
        return;
    }
    if (indexes.size() != shape->dims.size()) {
        record_codegen_error("Wrong number of indexes: the array has " +
                                 std::to_string(shape->dims.size()) + " dimensions",
                             span);
        emit_with_operand(Opcode::PushDint, 0);
        return;
    }
    // Row-major position: ((i0 - l0) * e1 + (i1 - l1)) * e2 + ...
    for (std::size_t k = 0; k < indexes.size(); ++k) {
        if (k > 0) {
            emit_with_operand(Opcode::PushDint, static_cast<std::int32_t>(shape->dims[k].extent));
            emit(Opcode::Mul);
        }
        compile_expression(indexes[k], depth + 1);
        if (shape->dims[k].low != 0) {
            emit_with_operand(Opcode::PushDint, static_cast<std::int32_t>(shape->dims[k].low));
            emit(Opcode::Sub);
        }
        if (k > 0) emit(Opcode::Add);
    }
}

namespace {
// True for the four opcodes whose first argument is a bit string shifted or rotated by the second.
bool is_shift(Opcode op) {
    return op == Opcode::Shl || op == Opcode::Shr || op == Opcode::Rol || op == Opcode::Ror;
}
}  // namespace

// An integer literal among the operands of a bit-string operation takes the width of the bit
// string the result is stored into: `w := 16#F0 XOR 16#FF` works on words, where two plain
// literals would be a logical XOR of two integers. A BYTE target takes word literals, which
// give the same low 8 bits for AND, OR, XOR, NOT and the shifts (the machine has no
// conversion that gives a Byte).
void CodeGenerator::Impl::compile_bit_operand(const Expression& e, std::size_t depth,
                                              unsigned bits) {
    const Expression* inner = &e;
    while (const auto* p = inner->as<fe::expr::Paren>()) inner = p->inner.get();
    if (bits != 0) {
        // Only a literal, including one inside parentheses, is widened here. Any other operand
        // gets bits passed down, so literals nested inside it can be widened in turn.
        if (const auto* lit = inner->as<fe::expr::IntLiteral>()) {
            emit_with_operand(Opcode::PushDint,
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(lit->value)));
            // A 32-bit target converts to DWORD and every other nonzero width converts to WORD.
            // The operand 1 is the argument count, matching how conversion calls are emitted.
            emit_with_operand(bits == 32 ? Opcode::IntToDword : Opcode::IntToWord, 1);
            return;
        }
    }
    // Compiles e itself, not the unwrapped inner, so the Paren case forwards bits again level by
    // level.
    compile_expression(e, depth, bits);
}

// Emits stack code that leaves the value of e on the stack. bits is the width of the bit-string
// target being assigned, or 0 when there is none. Its error paths record a diagnostic and push a
// placeholder 0 so the code around them stays balanced.
void CodeGenerator::Impl::compile_expression(const Expression& e, std::size_t depth,
                                             unsigned bits) {
    using namespace fe::expr;
    if (depth > fe::kMaxTreeDepth) {
        // The parser never builds such a tree; refuse rather than exhaust the stack.
        record_codegen_error("Expression nested too deeply", e.span);
        emit_with_operand(Opcode::PushDint, 0);
        return;
    }
    switch (e.kind()) {
        case fe::ExprKind::IntLiteral:
            // Keeps the literal's low 32 bits as a two's-complement DINT.
            emit_with_operand(
                Opcode::PushDint,
                static_cast<std::int32_t>(static_cast<std::uint32_t>(e.as<IntLiteral>()->value)));
            return;
        case fe::ExprKind::RealLiteral:
            // A REAL is narrowed to a float, and its bit pattern is carried in the 32-bit operand.
            emit_with_operand(
                Opcode::PushReal,
                std::bit_cast<std::int32_t>(static_cast<float>(e.as<RealLiteral>()->value)));
            return;
        case fe::ExprKind::StringLiteral:
            // The string is interned among the name constants, and the operand is its index there.
            // WSTRING literals use the same opcode.
            emit_with_operand(Opcode::PushString,
                              intern_name_constant(e.as<StringLiteral>()->value));
            return;
        case fe::ExprKind::WStringLiteral:
            emit_with_operand(Opcode::PushString,
                              intern_name_constant(e.as<WStringLiteral>()->value));
            return;
        case fe::ExprKind::BoolLiteral:
            emit_with_operand(Opcode::PushBool, e.as<BoolLiteral>()->value ? 1 : 0);
            return;
        case fe::ExprKind::TimeLiteral:
            emit_with_operand(Opcode::PushTime, parse_time_literal(e.as<TimeLiteral>()->text));
            return;
        case fe::ExprKind::DateLiteral:
        case fe::ExprKind::TodLiteral:
        case fe::ExprKind::DateTimeLiteral:
            record_codegen_error("Unsupported expression", e.span);
            emit_with_operand(Opcode::PushDint, 0);
            return;
        case fe::ExprKind::Identifier: {
            const std::string& name = e.as<Identifier>()->name;
            // A variable hides an enumeration value of the same name.
            if (const auto slot = variable_slot(name)) {
                emit_with_operand(Opcode::LoadVar, static_cast<std::int32_t>(*slot));
            } else if (auto en = enum_values.find(name); en != enum_values.end()) {
                // A value of an ENUM type written without its type name (CASE labels come
                // here without the analysis having seen them).
                if (en->second.size() > 1)
                    record_codegen_error(fe::to_string(fe::DiagnosticKind{
                                             fe::diag::AmbiguousEnumValue{name, en->second}}),
                                         e.span);
                // After an ambiguity error it still pushes the value by name, so code generation
                // can continue.
                emit_with_operand(Opcode::PushEnum, intern_name_constant(name));
            } else {
                record_codegen_error("Unknown variable '" + name + "'", e.span);
                emit_with_operand(Opcode::PushDint, 0);
            }
            return;
        }
        case fe::ExprKind::DirectAddress: {
            const auto& d = *e.as<DirectAddress>();
            emit_with_operand(Opcode::LoadIo, encode_direct_address(d.area, d.size, d.address));
            return;
        }
        case fe::ExprKind::BinaryOp: {
            const auto& b = *e.as<BinaryOp>();
            // The target width reaches the operands only of AND, OR and XOR. Arithmetic and
            // comparisons keep their literals as plain DINT. The left operand is pushed first,
            // then the right, then the operator.
            const bool bitwise = b.op == fe::BinaryOperator::And ||
                                 b.op == fe::BinaryOperator::Or || b.op == fe::BinaryOperator::Xor;
            compile_bit_operand(*b.left, depth + 1, bitwise ? bits : 0);
            compile_bit_operand(*b.right, depth + 1, bitwise ? bits : 0);
            emit(binary_opcode(b.op));
            return;
        }
        case fe::ExprKind::UnaryOp: {
            const auto& u = *e.as<UnaryOp>();
            // Negation never widens its operand. NOT is treated like the bitwise binary operators.
            const bool neg = u.op == fe::UnaryOperator::Neg;
            compile_bit_operand(*u.operand, depth + 1, neg ? 0 : bits);
            emit(neg ? Opcode::Neg : Opcode::Not);
            return;
        }
        case fe::ExprKind::Call: {
            const auto& c = *e.as<Call>();
            const auto& table = builtin_functions();
            auto it = table.find(fe::upper_type_name(c.name));
            const bool shift = it != table.end() && is_shift(it->second);
            std::int32_t values = 0;
            // Arguments are compiled before the name is checked, so an unknown function's
            // arguments are still emitted. An argument place with no value pushes nothing but
            // still counts in c.args.size().
            for (const fe::CallArg& a : c.args) {
                if (!a.value) continue;
                // The value shifted (the first argument) takes the target's width.
                compile_bit_operand(*a.value, depth + 1, shift && values == 0 ? bits : 0);
                ++values;
            }
            if (it == table.end()) {
                record_codegen_error("Unknown function '" + c.name + "'", e.span);
                emit_with_operand(Opcode::PushDint, 0);
            } else if (it->second == Opcode::Concat) {
                // Joins every value given: the operand counts the values pushed.
                if (values < 2) record_codegen_error("CONCAT takes at least two arguments", e.span);
                // CONCAT's operand is the number of values actually pushed, which may be fewer
                // than the argument places written.
                emit_with_operand(Opcode::Concat, values);
            } else {
                // MUX pops as many values as its operand counts places, so none may be empty.
                if (it->second == Opcode::Mux &&
                    (values < 2 || values != static_cast<std::int32_t>(c.args.size())))
                    record_codegen_error(
                        "MUX takes a selector and at least one input, none left empty", e.span);
                // Errors are recorded, but the instruction is still emitted with the written
                // argument count as its operand.
                if (auto arity = fixed_arity(it->second); arity && values != *arity)
                    record_codegen_error("wrong number of arguments for " + c.name +
                                             ": expected " + std::to_string(*arity) +
                                             ", found " + std::to_string(values),
                                         e.span);
                emit_with_operand(it->second, static_cast<std::int32_t>(c.args.size()));
            }
            return;
        }
        case fe::ExprKind::Index: {
            const auto& ix = *e.as<Index>();
            // The array value is pushed first, then the flat position, and LoadArrayIndex consumes
            // both. The shape comes from the base's declaration.
            compile_expression(*ix.base, depth + 1);
            compile_index_value(static_array(*ix.base), ix.indexes, e.span, depth);
            emit(Opcode::LoadArrayIndex);
            return;
        }
        case fe::ExprKind::Member:
            compile_member(e, *e.as<Member>(), depth);
            return;
        case fe::ExprKind::Paren:
            // Parentheses pass the target width through unchanged.
            compile_expression(*e.as<Paren>()->inner, depth + 1, bits);
            return;
    }
}

// Compiles base.member. Names are tried in order as a timer, counter or edge-trigger instance,
// then an ENUM type name, then a structure variable, so an instance hides a variable of the same
// name. Only standard-block outputs are matched case-insensitively. Enumeration values and
// structure fields use the member as written.
void CodeGenerator::Impl::compile_member(const Expression& e, const fe::expr::Member& m,
                                         std::size_t /*depth*/) {
    const auto* base = m.base->as<fe::expr::Identifier>();
    if (!base) {
        record_codegen_error("Invalid member access target", e.span);
        emit_with_operand(Opcode::PushDint, 0);
        return;
    }
    const std::string& name = base->name;
    // Members of the standard blocks are names of the language, so their letter case does not
    // matter (t1.et is t1.ET). Only the outputs have slots; reading anything else would give
    // another output's value, so it is an error naming the outputs there are.
    const std::string member = fe::upper_type_name(m.member);
    auto unknown_output = [&](std::string_view type, std::string_view outputs) {
        record_codegen_error("Unknown output '" + m.member + "' of " + std::string(type) + " '" +
                                 name + "' (its outputs: " + std::string(outputs) + ")",
                             e.span);
        emit_with_operand(Opcode::PushDint, 0);
    };
    if (auto it = timers.find(name); it != timers.end()) {
        if (member != "Q" && member != "ET") {
            // An instance that is neither TON nor TOF is named TP in the message.
            const char* type = it->second.call == Opcode::TonCall   ? "TON"
                               : it->second.call == Opcode::TofCall ? "TOF"
                                                                    : "TP";
            return unknown_output(type, "Q, ET");
        }
        emit_with_operand(
            Opcode::LoadVar,
            static_cast<std::int32_t>(member == "ET" ? it->second.et_slot : it->second.q_slot));
        return;
    }
    if (auto it = counters.find(name); it != counters.end()) {
        // A CTUD's Q slot holds its counting-up output, QU by its standard name.
        const bool up_down = it->second.type == "CTUD";
        // QU is accepted only on a CTUD. It reads the same Q slot as Q.
        if (member != "Q" && member != "CV" && !(up_down && member == "QU"))
            return unknown_output(it->second.type, up_down ? "Q, QU, CV" : "Q, CV");
        emit_with_operand(
            Opcode::LoadVar,
            static_cast<std::int32_t>(member == "CV" ? it->second.cv_slot : it->second.q_slot));
        return;
    }
    if (auto it = edge_triggers.find(name); it != edge_triggers.end()) {
        if (member != "Q") return unknown_output(it->second.rising ? "R_TRIG" : "F_TRIG", "Q");
        emit_with_operand(Opcode::LoadVar, static_cast<std::int32_t>(it->second.q_slot));
        return;
    }
    if (is_enum_type(fe::upper_type_name(name))) {
        // The member is pushed by name as an enumeration value. Whether it belongs to that ENUM is
        // not checked here.
        emit_with_operand(Opcode::PushEnum, intern_name_constant(m.member));
        return;
    }
    if (const auto slot = variable_slot(name)) {
        if (auto field = find_struct_field(*slot, m.member)) {
            // The whole structure is loaded, and then LoadStructField replaces it with the field
            // at the found position.
            emit_with_operand(Opcode::LoadVar, static_cast<std::int32_t>(*slot));
            emit_with_operand(Opcode::LoadStructField, static_cast<std::int32_t>(*field));
        } else {
            record_codegen_error("Unknown field '" + m.member + "' on variable '" + name + "'",
                                 e.span);
            emit_with_operand(Opcode::PushDint, 0);
        }
        return;
    }
    record_codegen_error("Unknown variable '" + name + "'", e.span);
    emit_with_operand(Opcode::PushDint, 0);
}

}  // namespace brannox::stc
