// Code generator: state, declarations, default and initial values, program layout.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "brannox/frontend/analysis/symbol_table.hpp"
#include "brannox/stc/value_views.hpp"
#include "brannox/sysmem/huge_pages.hpp"
#include "codegen_impl.hpp"

namespace brannox::stc {

namespace fe = brannox::frontend;

// The generator owns its Impl through a raw pointer. The pointer is created here and deleted in
// the destructor.
CodeGenerator::CodeGenerator() : impl_(new Impl) {}
CodeGenerator::~CodeGenerator() { delete impl_; }

// ---------------------------------------------------------------------------------------------
// Emission

void CodeGenerator::Impl::patch(std::size_t jump, std::size_t target) {
    // A jump's operand is relative: target minus the jump's own index, computed in 64 bits and
    // narrowed to 32. A jump at 10 patched to target 4 gets -6.
    instructions[jump].operand = static_cast<std::int32_t>(static_cast<std::int64_t>(target) -
                                                           static_cast<std::int64_t>(jump));
}

// Interns a name so that each distinct text gets one index, which is its position in
// name_constants. Interning "A", "B" and then "A" again returns 0, 1 and 0.
std::int32_t CodeGenerator::Impl::intern_name_constant(std::string_view text) {
    if (auto it = name_index.find(text); it != name_index.end()) return it->second;
    auto index = static_cast<std::int32_t>(name_constants.size());
    name_index.emplace(std::string(text), index);
    name_constants.emplace_back(text);
    return index;
}

std::uint64_t CodeGenerator::Impl::line_of(std::size_t offset) const {
    // `positions` is set in begin_program, so this is valid only after that call.
    return positions->line_of(offset);
}

// Up to kMaxUnitInstructions instructions pass. The first call that finds more records a single
// error and sets the flag, and from then on every call returns false without adding another error.
bool CodeGenerator::Impl::room_for_code(Span where) {
    if (too_many_instructions) return false;
    if (instructions.size() <= kMaxUnitInstructions) return true;
    too_many_instructions = true;
    record_codegen_error(
        "Program too large: more than " + std::to_string(kMaxUnitInstructions) + " instructions",
        where);
    return false;
}

void CodeGenerator::Impl::record_codegen_error(std::string message, std::size_t start,
                                               std::size_t end) {
    // Past kMaxCodegenErrors, diagnostics are only counted. finish_program reports how many were
    // left out.
    if (errors.size() >= kMaxCodegenErrors) {
        ++omitted_errors;
        return;
    }
    Diagnostic d;
    d.severity = "error";
    d.message = std::move(message);
    d.line = line_of(start);
    // A column is the offset from the start of the offset's own line, for the start and the end
    // alike.
    d.col = start - positions->line_start_of(start);
    d.end_line = line_of(end);
    d.end_col = end - positions->line_start_of(end);
    d.source = "codegen";
    errors.push_back(std::move(d));
}

// ---------------------------------------------------------------------------------------------
// Type declarations

void CodeGenerator::register_type_declarations(const std::vector<fe::TypeDecl>& declarations) {
    // Merges each enum value name with the types that declare it, adding each type only once per
    // value.
    for (auto& [value, types] : fe::enum_value_types(declarations)) {
        auto& known = impl_->enum_values[value];
        for (std::string& t : types)
            if (std::find(known.begin(), known.end(), t) == known.end())
                known.push_back(std::move(t));
    }
    for (const fe::TypeDecl& decl : declarations) {
        std::string upper = fe::upper_type_name(decl.name);
        // A field keeps pointers to its type and initial expression inside `declarations`. Those
        // declarations must stay alive while the generator uses struct_types. A later declaration
        // with the same upper-cased name replaces the earlier one.
        if (const auto* s = std::get_if<fe::type_decl::Struct>(&decl.kind)) {
            StructInfo info{decl.name, {}};
            for (const fe::VarDecl& f : s->fields)
                info.fields.push_back(StructFieldDecl{
                    f.name, &f.type, f.initial_value ? &*f.initial_value : nullptr, f.span});
            impl_->struct_types[upper] = std::move(info);
        } else if (const auto* e = std::get_if<fe::type_decl::Enum>(&decl.kind)) {
            std::vector<std::string> names;
            for (const fe::EnumValue& v : e->values) names.push_back(v.name);
            impl_->enum_types[upper] = std::move(names);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// The type names the generator treats alike (upper-cased): the groups of elementary types that
// share a variant of the machine's values, and the standard function blocks.
enum class TypeWord : std::uint8_t {
    // Any name that is not in the table, such as a user type.
    Other,
    Bool,
    Byte,
    Int,   // INT, SINT, UINT, USINT
    Dint,  // DINT, LINT, UDINT, ULINT
    Real,  // REAL, LREAL
    Time,
    Word,
    Dword,  // DWORD, LWORD
    Ton,
    Tof,
    Tp,
    Ctu,
    Ctd,
    Ctud,
    RTrig,
    FTrig,
};

TypeWord type_word(std::string_view upper) {
    static constexpr fe::PackedNameTable<TypeWord>::Entry kWords[] = {
        {"BOOL", TypeWord::Bool},   {"BYTE", TypeWord::Byte},     {"INT", TypeWord::Int},
        {"SINT", TypeWord::Int},    {"UINT", TypeWord::Int},      {"USINT", TypeWord::Int},
        {"DINT", TypeWord::Dint},   {"LINT", TypeWord::Dint},     {"UDINT", TypeWord::Dint},
        {"ULINT", TypeWord::Dint},  {"REAL", TypeWord::Real},     {"LREAL", TypeWord::Real},
        {"TIME", TypeWord::Time},   {"WORD", TypeWord::Word},     {"DWORD", TypeWord::Dword},
        {"LWORD", TypeWord::Dword}, {"TON", TypeWord::Ton},       {"TOF", TypeWord::Tof},
        {"TP", TypeWord::Tp},       {"CTU", TypeWord::Ctu},       {"CTD", TypeWord::Ctd},
        {"CTUD", TypeWord::Ctud},   {"R_TRIG", TypeWord::RTrig},  {"F_TRIG", TypeWord::FTrig},
    };
    static constexpr fe::PackedNameTable<TypeWord> kTable(kWords, TypeWord::Other);
    // Every table name has 2 to 6 characters, from TP to R_TRIG. Other lengths can match nothing,
    // so they skip the lookup.
    if (upper.size() < 2 || upper.size() > 6) return TypeWord::Other;
    return kTable.find(fe::packed_name(upper));
}

}  // namespace

// Converts a folded initial value to the variant of the upper-cased type name `t`. Integer targets
// take the value through the 32-bit view and keep the low bits of their width: DINT 300 for a BYTE
// gives 44, and 40000 for an INT gives -25536. Names outside the elementary groups return `v` as
// it is.
PlcValue convert_initial_value(const PlcValue& v, const std::string& t) {
    // Texts and aggregates read as 0 through the integer view.
    auto bits = [&] { return static_cast<std::uint32_t>(views::as_i32(v)); };
    switch (type_word(t)) {
        case TypeWord::Bool:
            return PlcValue::Bool(views::as_bool(v));
        case TypeWord::Byte:
            return PlcValue::Byte(static_cast<std::uint8_t>(bits()));
        case TypeWord::Int:
            return PlcValue::Int(static_cast<std::int16_t>(bits()));
        case TypeWord::Dint:
            return PlcValue::Dint(static_cast<std::int32_t>(bits()));
        case TypeWord::Time:
            return PlcValue::Time(static_cast<std::int32_t>(bits()));
        case TypeWord::Real:
            return PlcValue::Real(views::as_f32(v));
        case TypeWord::Word:
            return PlcValue::Word(static_cast<std::uint16_t>(bits()));
        // 32-bit bit strings keep all 32 bits (LWORD has no wider variant in the machine).
        case TypeWord::Dword:
            return PlcValue::Dword(bits());
        default:
            return v;
    }
}

// Integer and time constants keep their low 32 bits, so 4294967297 becomes DINT 1. Real constants
// narrow from double to float.
PlcValue constant_to_value(const Constant& c) {
    switch (c.kind) {
        case Constant::Kind::Int:
            return PlcValue::Dint(static_cast<std::int32_t>(static_cast<std::uint32_t>(c.i)));
        case Constant::Kind::Real:
            return PlcValue::Real(static_cast<float>(c.r));
        case Constant::Kind::Bool:
            return PlcValue::Bool(c.i != 0);
        case Constant::Kind::Time:
            return PlcValue::Time(static_cast<std::int32_t>(static_cast<std::uint32_t>(c.i)));
        case Constant::Kind::Text:
            return PlcValue::String(c.text);
    }
    // Reached only for a kind outside the listed ones.
    return PlcValue::Dint(0);
}

namespace {

// Bool, Int and Time constants keep their truth in `i`.
bool constant_truth(const Constant& c) {
    switch (c.kind) {
        case Constant::Kind::Real:
            return c.r != 0.0;
        case Constant::Kind::Text:
            return !c.text.empty();
        default:
            return c.i != 0;
    }
}

bool is_number(const Constant& c) {
    return c.kind == Constant::Kind::Int || c.kind == Constant::Kind::Real;
}
double as_double(const Constant& c) {
    // Bool and Time constants also read their `i` here, which lets comparisons mix them with
    // numbers.
    return c.kind == Constant::Kind::Real ? c.r : static_cast<double>(c.i);
}

// Arithmetic is done on unsigned values so overflow wraps as two's complement instead of being
// undefined. INT64_MAX plus 1 gives INT64_MIN.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace

// Evaluates an expression tree at compile time. It returns nullopt for anything it cannot fold,
// such as identifiers, calls, unsupported operand kinds, integer division by zero, or a tree
// deeper than kMaxTreeDepth.
std::optional<Constant> CodeGenerator::Impl::fold_constant(const Expression& e,
                                                           std::size_t depth) const {
    using K = Constant::Kind;
    if (depth > fe::kMaxTreeDepth) return std::nullopt;
    if (const auto* v = e.as<fe::expr::IntLiteral>()) return Constant{K::Int, v->value, 0.0, {}};
    if (const auto* v = e.as<fe::expr::RealLiteral>()) return Constant{K::Real, 0, v->value, {}};
    if (const auto* v = e.as<fe::expr::BoolLiteral>()) return Constant{K::Bool, v->value, 0.0, {}};
    if (const auto* v = e.as<fe::expr::TimeLiteral>())
        return Constant{K::Time, parse_time_literal(v->text), 0.0, {}};
    if (const auto* v = e.as<fe::expr::StringLiteral>()) return Constant{K::Text, 0, 0.0, v->value};
    if (const auto* v = e.as<fe::expr::WStringLiteral>())
        return Constant{K::Text, 0, 0.0, v->value};
    if (const auto* p = e.as<fe::expr::Paren>()) return fold_constant(*p->inner, depth + 1);
    if (const auto* u = e.as<fe::expr::UnaryOp>()) {
        auto x = fold_constant(*u->operand, depth + 1);
        if (!x) return std::nullopt;
        // NOT yields a boolean from the operand's truth, even for an integer operand: NOT 5 folds
        // to FALSE, not to a bit pattern.
        if (u->op == fe::UnaryOperator::Not) return Constant{K::Bool, !constant_truth(*x), 0.0, {}};
        // Any other unary operator is treated as negation. It wraps for Int and Time, flips the
        // sign of a Real, and does not fold Bool or Text operands.
        if (x->kind == K::Int || x->kind == K::Time) {
            x->i = wrap_sub(0, x->i);
            return x;
        }
        if (x->kind == K::Real) {
            x->r = -x->r;
            return x;
        }
        return std::nullopt;
    }
    const auto* b = e.as<fe::expr::BinaryOp>();
    if (!b) return std::nullopt;
    auto l = fold_constant(*b->left, depth + 1);
    if (!l) return std::nullopt;
    auto r = fold_constant(*b->right, depth + 1);
    if (!r) return std::nullopt;
    using Op = fe::BinaryOperator;
    switch (b->op) {
        case Op::Add:
        case Op::Sub:
        case Op::Mul:
        case Op::Div:
        case Op::Mod:
        case Op::Power: {
            // TIME plus or minus TIME stays a TIME. Any other arithmetic with a TIME fails the
            // number check below.
            if (l->kind == K::Time && r->kind == K::Time && (b->op == Op::Add || b->op == Op::Sub))
                return Constant{K::Time,
                                b->op == Op::Add ? wrap_add(l->i, r->i) : wrap_sub(l->i, r->i),
                                0.0,
                                {}};
            if (!is_number(*l) || !is_number(*r)) return std::nullopt;
            if (l->kind == K::Int && r->kind == K::Int && b->op != Op::Power) {
                switch (b->op) {
                    case Op::Add:
                        return Constant{K::Int, wrap_add(l->i, r->i), 0.0, {}};
                    case Op::Sub:
                        return Constant{K::Int, wrap_sub(l->i, r->i), 0.0, {}};
                    case Op::Mul:
                        return Constant{K::Int, wrap_mul(l->i, r->i), 0.0, {}};
                    default:
                        // Both excluded cases are undefined in C++. Otherwise division and
                        // remainder truncate toward zero, so -7 / 2 gives -3 and -7 MOD 2 gives
                        // -1.
                        if (r->i == 0) return std::nullopt;
                        if (l->i == std::numeric_limits<std::int64_t>::min() && r->i == -1)
                            return std::nullopt;
                        return Constant{
                            K::Int, b->op == Op::Div ? l->i / r->i : l->i % r->i, 0.0, {}};
                }
            }
            // Mixed Int and Real operands, and every power, fold in double: 7 / 2.0 gives 3.5, and
            // 2 ** 3 gives REAL 8.0. A Real division by zero yields an infinity or NaN rather than
            // nullopt.
            double x = as_double(*l), y = as_double(*r);
            double v = 0.0;
            switch (b->op) {
                case Op::Add:
                    v = x + y;
                    break;
                case Op::Sub:
                    v = x - y;
                    break;
                case Op::Mul:
                    v = x * y;
                    break;
                case Op::Div:
                    v = x / y;
                    break;
                case Op::Mod:
                    v = std::fmod(x, y);
                    break;
                default:
                    v = std::pow(x, y);
                    break;
            }
            return Constant{K::Real, 0, v, {}};
        }
        case Op::Eq:
        case Op::Ne:
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: {
            // Numbers, times and booleans compare as doubles, so TRUE = 1 folds to TRUE. Texts do
            // not fold.
            if (!(is_number(*l) || l->kind == K::Time || l->kind == K::Bool) ||
                !(is_number(*r) || r->kind == K::Time || r->kind == K::Bool))
                return std::nullopt;
            double x = as_double(*l), y = as_double(*r);
            bool v = b->op == Op::Eq   ? x == y
                     : b->op == Op::Ne ? x != y
                     : b->op == Op::Lt ? x < y
                     : b->op == Op::Le ? x <= y
                     : b->op == Op::Gt ? x > y
                                       : x >= y;
            return Constant{K::Bool, v, 0.0, {}};
        }
        case Op::And:
        case Op::Or:
        case Op::Xor: {
            if (l->kind == K::Bool && r->kind == K::Bool) {
                bool x = l->i != 0, y = r->i != 0;
                bool v = b->op == Op::And ? (x && y) : b->op == Op::Or ? (x || y) : (x != y);
                return Constant{K::Bool, v, 0.0, {}};
            }
            // Two integers combine bitwise, so 12 AND 10 gives 8. A mixed pair does not fold.
            if (l->kind == K::Int && r->kind == K::Int) {
                std::int64_t v = b->op == Op::And  ? (l->i & r->i)
                                 : b->op == Op::Or ? (l->i | r->i)
                                                   : (l->i ^ r->i);
                return Constant{K::Int, v, 0.0, {}};
            }
            return std::nullopt;
        }
    }
    // Operators outside the switch do not fold.
    return std::nullopt;
}

// Returns nullopt for a type that is not an array. For each dimension it gives the low bound and
// the number of indices: [1..10] gives {1, 10}, and [5..3] gives {5, 0}.
std::optional<ArrayShape> CodeGenerator::Impl::array_shape(const TypeSpec& type) const {
    const auto* arr = type.as<fe::type_spec::Array>();
    if (!arr) return std::nullopt;
    ArrayShape shape;
    shape.element = arr->element.get();
    for (const fe::ArrayRange& r : arr->dimensions) {
        // A bound that does not fold to an integer counts as 0.
        auto bound = [&](const Expression& e) -> std::int64_t {
            auto c = fold_constant(e);
            if (c && c->kind == Constant::Kind::Int) return c->i;
            return 0;
        };
        std::int64_t low = bound(r.low), high = bound(r.high);
        // The extent is computed with wrapping arithmetic. A range wider than 63 bits wraps
        // negative and is then pinned to the largest value, so it still counts as oversized.
        std::int64_t extent = high < low ? 0 : wrap_add(wrap_sub(high, low), 1);
        if (extent < 0) extent = std::numeric_limits<std::int64_t>::max();  // overflowed
        shape.dims.push_back({low, extent});
    }
    return shape;
}

namespace {
// One past the largest allowed count. Any count at or above it means too large, and the saturating
// arithmetic never goes past it.
constexpr std::uint64_t kCountCap = kMaxVariableElements + 1;
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // An empty dimension makes the product 0 even when the other factor is capped.
    if (a == 0 || b == 0) return 0;
    if (a >= kCountCap || b >= kCountCap) return kCountCap;
    std::uint64_t v = a * b;  // both below 2^20: no overflow
    return std::min(v, kCountCap);
}
}  // namespace

// Counts the values a named type takes. Names that are not structures count 1. A structure sums
// its fields, capped at kCountCap, and an empty one still counts 1. `visiting` is the chain of
// structures being expanded, so a structure that reaches itself is reported instead of recursing
// forever. Each push is matched by a pop on every return.
std::optional<std::uint64_t> CodeGenerator::Impl::named_element_count(
    const std::string& upper, Span where, std::vector<std::string>& visiting, std::size_t depth) {
    // With no structures declared, no name can be one, and the lookup is skipped.
    if (struct_types.empty()) return 1;
    auto it = struct_types.find(upper);
    if (it == struct_types.end()) return 1;
    if (std::find(visiting.begin(), visiting.end(), upper) != visiting.end()) {
        record_codegen_error("STRUCT '" + it->second.name + "' contains itself", where);
        return std::nullopt;
    }
    if (depth > fe::kMaxTreeDepth) {
        record_codegen_error("Type '" + it->second.name + "' is nested too deeply", where);
        return std::nullopt;
    }
    visiting.push_back(upper);
    std::uint64_t total = 0;
    for (const StructFieldDecl& f : it->second.fields) {
        auto n = element_count(*f.type, where, visiting, depth + 1);
        if (!n) {
            visiting.pop_back();
            return std::nullopt;
        }
        total = std::min(total + *n, kCountCap);
    }
    visiting.pop_back();
    return std::max<std::uint64_t>(total, 1);
}

std::optional<std::uint64_t> CodeGenerator::Impl::element_count(const TypeSpec& type, Span where,
                                                                std::vector<std::string>& visiting,
                                                                std::size_t depth) {
    if (depth > fe::kMaxTreeDepth) {
        record_codegen_error("Type is nested too deeply", where);
        return std::nullopt;
    }
    if (const auto* n = type.as<fe::type_spec::Named>())
        return named_element_count(fe::upper_type_name(n->name), where, visiting, depth);
    if (type.is<fe::type_spec::Array>()) {
        // The type is an array, so the shape is always present.
        auto shape = array_shape(type);
        std::uint64_t count = 1;
        for (const ArrayDim& d : shape->dims)
            count = sat_mul(count, static_cast<std::uint64_t>(std::max<std::int64_t>(d.extent, 0)));
        if (!shape->element) return count;
        auto inner = element_count(*shape->element, where, visiting, depth + 1);
        if (!inner) return std::nullopt;
        // Every element is a value, an empty inner array too: counting those keeps arrays of
        // many empty arrays from passing as small.
        return sat_mul(count, std::max<std::uint64_t>(*inner, 1));
    }
    return 1;
}

// Builds the starting value for the upper-cased type name `t`. Elementary groups start at zero. A
// structure builds each field from its own initial expression or from its type's default. An enum
// starts at its first listed value, or at an empty text when it lists none. Any other name gets
// DINT 0.
PlcValue CodeGenerator::Impl::default_value_for_name(const std::string& t, std::size_t depth) {
    switch (type_word(t)) {
        case TypeWord::Bool:
            return PlcValue::Bool(false);
        case TypeWord::Byte:
            return PlcValue::Byte(0);
        case TypeWord::Int:
            return PlcValue::Int(0);
        case TypeWord::Dint:
            return PlcValue::Dint(0);
        case TypeWord::Real:
            return PlcValue::Real(0.0f);
        case TypeWord::Time:
            return PlcValue::Time(0);
        case TypeWord::Word:
            return PlcValue::Word(0);
        case TypeWord::Dword:
            return PlcValue::Dword(0);
        default:
            break;
    }
    if (auto it = struct_types.find(t); it != struct_types.end()) {
        std::vector<StructField> fields;
        fields.reserve(it->second.fields.size());
        for (const StructFieldDecl& f : it->second.fields) {
            PlcValue v = f.initial ? initial_value(*f.initial, *f.type, f.name)
                                   : default_value_for_type(*f.type, depth + 1);
            fields.push_back(StructField{f.name, std::move(v)});
        }
        return PlcValue::Struct(std::move(fields));
    }
    if (auto it = enum_types.find(t); it != enum_types.end())
        return PlcValue::Enum(it->second.empty() ? std::string() : it->second.front());
    return PlcValue::Dint(0);
}

// Callers check element_count first, so recursion here is bounded and sizes are capped.
PlcValue CodeGenerator::Impl::default_value_for_type(const TypeSpec& type, std::size_t depth) {
    if (const auto* n = type.as<fe::type_spec::Named>())
        return default_value_for_name(fe::upper_type_name(n->name), depth);
    if (type.is<fe::type_spec::Array>()) {
        auto shape = array_shape(type);
        std::uint64_t count = 1;
        for (const ArrayDim& d : shape->dims)
            count = sat_mul(count, static_cast<std::uint64_t>(std::max<std::int64_t>(d.extent, 0)));
        // An empty or oversized array becomes an empty array value rather than a huge allocation.
        // ARRAY[1..3] OF INT becomes three INT 0 values, each a copy of one default element.
        if (count == 0 || count > kMaxVariableElements) return PlcValue::Array({});
        PlcValue element =
            shape->element ? default_value_for_type(*shape->element, depth + 1) : PlcValue::Dint(0);
        return PlcValue::Array(std::vector<PlcValue>(count, element));
    }
    if (type.is<fe::type_spec::String>() || type.is<fe::type_spec::WString>())
        return PlcValue::String("");
    return PlcValue::Dint(0);
}

// Works out the upper-cased name of a named type, or an empty one otherwise, and forwards to the
// overload that takes it.
PlcValue CodeGenerator::Impl::initial_value(const Expression& init, const TypeSpec& type,
                                            std::string_view name) {
    const auto* named = type.as<fe::type_spec::Named>();
    return initial_value(init, type, name,
                         named ? fe::upper_type_name(named->name) : std::string());
}

PlcValue CodeGenerator::Impl::initial_value(const Expression& init, const TypeSpec& type,
                                            std::string_view name, const std::string& t) {
    const auto* named = type.as<fe::type_spec::Named>();
    // An ENUM variable starts at the named value: Green or Color.Green.
    if (auto en = enum_types.find(t); en != enum_types.end()) {
        const Expression* e = &init;
        while (const auto* p = e->as<fe::expr::Paren>()) e = p->inner.get();
        std::optional<std::string> value;
        if (const auto* id = e->as<fe::expr::Identifier>()) value = id->name;
        if (const auto* m = e->as<fe::expr::Member>()) {
            const auto* base = m->base->as<fe::expr::Identifier>();
            // Type.Value counts only when the base names an enum type. Otherwise the expression is
            // left to constant folding.
            if (base && is_enum_type(fe::upper_type_name(base->name))) value = m->member;
        }
        if (value) {
            if (std::find(en->second.begin(), en->second.end(), *value) == en->second.end())
                record_codegen_error("Unknown value '" + *value + "' of ENUM type '" +
                                         std::string(named->name) + "'",
                                     init.span);
            // An unknown value is reported, but the variable still takes that value, so
            // compilation goes on.
            return PlcValue::Enum(*value);
        }
    }
    // A single value cannot stand for a whole array or structure.
    if (type.is<fe::type_spec::Array>() || struct_types.count(t)) {
        record_codegen_error("Initial value of '" + std::string(name) + "' does not match its type",
                             init.span);
        return default_value_for_type(type);
    }
    // Anything that is not an enum name must fold to a constant. A failure leaves DINT 0 after the
    // error.
    auto c = fold_constant(init);
    if (!c) {
        record_codegen_error(
            "Initial value of '" + std::string(name) + "' is not a constant expression", init.span);
        return PlcValue::Dint(0);
    }
    PlcValue v = constant_to_value(*c);
    if (named) return convert_initial_value(v, t);
    // A STRING[n] starts with at most n characters of its initial text, as a store keeps.
    std::optional<std::uint32_t> length;
    if (const auto* str = type.as<fe::type_spec::String>()) length = str->length;
    if (const auto* str = type.as<fe::type_spec::WString>()) length = str->length;
    if (length && v.is(ValueKind::String)) {
        const std::string& text = v.text();
        std::size_t end = 0;
        for (std::uint32_t chars = 0; end < text.size(); ++end) {
            // Continuation bytes (10xxxxxx) are not counted as characters.
            if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
            // The loop stops at the lead byte of character n+1, so `end` is the byte length of the
            // first n characters. For "héllo" with n = 2 it stops at byte 3 and keeps "hé". With n
            // = 0 a non-empty text becomes empty.
            if (chars++ == *length) break;
        }
        if (end < text.size()) return PlcValue::String(text.substr(0, end));
    }
    return v;
}

void CodeGenerator::Impl::declare(const fe::VarDecl& decl) {
    if (too_many_variables) return;
    // The limit is reported once. After that every declaration is dropped without a slot.
    if (variable_slots.size() >= kMaxUnitVariables) {
        too_many_variables = true;
        record_codegen_error(
            "Program too large: more than " + std::to_string(kMaxUnitVariables) + " variables",
            decl.span);
        return;
    }
    const auto* named = decl.type.as<fe::type_spec::Named>();
    std::string t = named ? fe::upper_type_name(named->name) : std::string();
    const TypeWord word = named ? type_word(t) : TypeWord::Other;
    auto slot_no = [&] { return static_cast<std::uint32_t>(variable_slots.size()); };
    switch (word) {
        case TypeWord::Ton:
        case TypeWord::Tof:
        // Each timer instance takes two consecutive slots, Q and then ET. Its entry records both
        // slots, its running index and the call opcode that matches its type. A counter below
        // takes Q and then CV, and an edge trigger takes Q only. None of these instances is
        // entered in `variables` or in slot_types.
        case TypeWord::Tp: {
            std::uint32_t q = slot_no();
            variable_slots.push_back({decl.name + ".Q", PlcValue::Bool(false)});
            variable_slots.push_back({decl.name + ".ET", PlcValue::Time(0)});
            Opcode call = word == TypeWord::Tp    ? Opcode::TpCall
                          : word == TypeWord::Tof ? Opcode::TofCall
                                                  : Opcode::TonCall;
            timers[decl.name] = TimerEntry{timer_count++, q, q + 1, call};
            return;
        }
        case TypeWord::Ctu:
        case TypeWord::Ctd:
        case TypeWord::Ctud: {
            std::uint32_t q = slot_no();
            variable_slots.push_back({decl.name + ".Q", PlcValue::Bool(false)});
            variable_slots.push_back({decl.name + ".CV", PlcValue::Dint(0)});
            counters[decl.name] = CounterEntry{counter_count++, q, q + 1, t};
            return;
        }
        case TypeWord::RTrig:
        case TypeWord::FTrig: {
            std::uint32_t q = slot_no();
            variable_slots.push_back({decl.name + ".Q", PlcValue::Bool(false)});
            edge_triggers[decl.name] = EdgeEntry{edge_count++, q, word == TypeWord::RTrig};
            return;
        }
        default:
            break;
    }
    PlcValue value = PlcValue::Dint(0);
    std::vector<std::string> visiting;
    // A name's count is that of the named type (the name is upper-cased already).
    auto count = named ? named_element_count(t, decl.span, visiting, 0)
                       : element_count(decl.type, decl.span, visiting, 0);
    // An oversized variable still gets a slot holding DINT 0, so later references to its name
    // resolve. Its elements are not added to the unit's total.
    if (count && *count > kMaxVariableElements) {
        record_codegen_error("Variable '" + decl.name + "' is too large: more than " +
                                 std::to_string(kMaxVariableElements) + " elements",
                             decl.span);
    } else if (count && unit_elements + *count > kMaxUnitElements) {
        // Raising the total past the limit makes every later declaration fail this check too, even
        // one whose count is 0.
        unit_elements = kMaxUnitElements + 1;
        record_codegen_error("Variable '" + decl.name +
                                 "' is too large: the variables take more than " +
                                 std::to_string(kMaxUnitElements) + " elements in all",
                             decl.span);
    } else if (count) {
        // When the count is missing, because a cycle or depth error was recorded, the value stays
        // DINT 0.
        unit_elements += *count;
        if (decl.initial_value)
            value = initial_value(*decl.initial_value, decl.type, decl.name, t);
        else
            value = named ? default_value_for_name(t, 0) : default_value_for_type(decl.type);
    }
    const std::uint32_t slot = slot_no();
    // Resizing value-initializes the gap, so the slots of standard block instances have a null
    // type pointer, and slot_types stays indexed like variable_slots.
    slot_types.resize(slot + 1);
    slot_types.back() = &decl.type;
    variable_slots.push_back({decl.name, std::move(value)});
    // A name declared again names its latest slot.
    variables.insert(
        decl.name, slot,
        [&](std::uint32_t k) -> const std::string& { return variable_slots[k].name; }, true);
}

// ---------------------------------------------------------------------------------------------
// Program layout

Result<GeneratedUnit, std::vector<Diagnostic>> CodeGenerator::generate_program(
    const fe::Pou& pou, std::string_view text, const TextPositions* positions) {
    // The three steps must run in this order: begin_program lays out the variables and text
    // positions that statements use, and finish_program hands over the result.
    begin_program(pou, text, positions);
    for (const Statement& s : pou.body) generate_statement(s);
    return finish_program();
}

void CodeGenerator::begin_program(const fe::Pou& pou, std::string_view text,
                                  const TextPositions* positions) {
    Impl& g = *impl_;
    g.program_name = pou.name;
    // Dense code (CASE labels, long sums) makes an instruction per two or three bytes of source;
    // untouched capacity costs no memory, while regrowing would copy everything and fault the
    // pages in again.
    // Only the body makes code: the declarations before it can be most of a text.
    std::size_t body = 0;
    for (const fe::VarBlock& block : pou.var_blocks)
        body = std::max<std::size_t>(body, block.span.end);
    // The body is taken as the text after the last VAR block. For a 10,000-byte text whose last
    // block ends at byte 2,000, the body is 8,000 bytes and 4,016 instructions are reserved.
    const std::size_t body_bytes = text.size() - std::min(body, text.size());
    const std::size_t expected = std::min<std::size_t>(body_bytes / 2, kMaxUnitInstructions) + 16;
    g.instructions.reserve(expected);
    g.line_map.reserve(expected);
    // Both fill their blocks from the start.
    sysmem::advise_huge_pages(g.instructions.data(),
                              g.instructions.capacity() * sizeof(Instruction));
    sysmem::advise_huge_pages(g.line_map.data(), g.line_map.capacity() * sizeof(LineMapEntry));
    // External positions must outlive the generator's use. Otherwise an index is built over `text`
    // and owned by the Impl.
    if (positions) {
        g.positions = positions;
    } else {
        g.positions = &g.own_positions.emplace(text);
    }

    std::size_t declarations = 0;
    for (const fe::VarBlock& block : pou.var_blocks) declarations += block.declarations.size();
    // Each declaration pushes at most two slots (a timer or counter instance), so this reserve is
    // never outgrown.
    g.variable_slots.reserve(2 * declarations + 16);
    g.variables.reserve(declarations);
    g.slot_types.reserve(2 * declarations + 16);
    // Filled from their start as well.
    sysmem::advise_huge_pages(g.variable_slots.data(),
                              g.variable_slots.capacity() * sizeof(VariableSlot));
    sysmem::advise_huge_pages(g.slot_types.data(),
                              g.slot_types.capacity() * sizeof(const TypeSpec*));
    // The tables of the standard blocks' instances take their final size at once: regrowing
    // would copy every entry and fault in fresh pages for each copy.
    std::size_t timers = 0, counters = 0, edges = 0;
    for (const fe::VarBlock& block : pou.var_blocks) {
        for (const fe::VarDecl& decl : block.declarations) {
            const auto* named = decl.type.as<fe::type_spec::Named>();
            if (!named) continue;
            switch (type_word(fe::upper_type_name(named->name))) {
                case TypeWord::Ton:
                case TypeWord::Tof:
                case TypeWord::Tp:
                    ++timers;
                    break;
                case TypeWord::Ctu:
                case TypeWord::Ctd:
                case TypeWord::Ctud:
                    ++counters;
                    break;
                case TypeWord::RTrig:
                case TypeWord::FTrig:
                    ++edges;
                    break;
                default:
                    break;
            }
        }
    }
    if (timers) g.timers.reserve(timers);
    if (counters) g.counters.reserve(counters);
    if (edges) g.edge_triggers.reserve(edges);
    // Declarations are made in block order, so slot numbers follow the source.
    for (const fe::VarBlock& block : pou.var_blocks)
        for (const fe::VarDecl& decl : block.declarations) g.declare(decl);
}

void CodeGenerator::generate_statement(const Statement& s) {
    Impl& g = *impl_;
    // Top-level statements come in source order: the index finds each line by walking on
    // from the one before.
    g.statement_line = g.line_of(s.span.start);
    g.compile_statement(s);
}

Result<GeneratedUnit, std::vector<Diagnostic>> CodeGenerator::finish_program() {
    Impl& g = *impl_;
    // A Halt always ends the code, even when errors are about to be returned.
    g.emit(Opcode::Halt);

    if (g.omitted_errors) {
        // The summary line reuses the position of the last recorded error.
        Diagnostic more = g.errors.back();
        more.message = std::to_string(g.omitted_errors) + " more errors not shown";
        g.errors.push_back(std::move(more));
    }
    if (!g.errors.empty()) return unexpected(std::move(g.errors));
    // The slots outlive the compile (the machine keeps their names): they keep no more than
    // the pages they fill, their last huge page would otherwise stay whole beside the machine.
    // The instructions and the line map keep theirs whole: the machine reads them through once,
    // writing its packing and line runs over them and giving back the rest, and giving back the
    // unfilled part of a huge page splits it into small pages, each of which then costs a fault
    // of its own when the machine reads it (on a virtual machine, microseconds a page).
    sysmem::release_unused_pages(g.variable_slots.data(),
                                 g.variable_slots.size() * sizeof(VariableSlot),
                                 g.variable_slots.capacity() * sizeof(VariableSlot));
    GeneratedUnit unit;
    unit.program.name = g.program_name;
    unit.program.instructions = std::move(g.instructions);
    unit.program.variable_slots = std::move(g.variable_slots);
    // The unit has a single POU, the program itself, starting at instruction 0.
    unit.program.pou_table = {PouEntry{g.program_name, 0}};
    unit.program.name_constants = std::move(g.name_constants);
    unit.program.line_map = std::move(g.line_map);
    // The instance counts come from declare, and the machine needs them to size its state for
    // timers, counters and edge triggers.
    unit.timer_count = g.timer_count;
    unit.counter_count = g.counter_count;
    unit.edge_count = g.edge_count;
    return unit;
}

}  // namespace brannox::stc
