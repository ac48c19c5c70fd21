/*
 * Type names and equality, the mapping of declared type specs to DataType, the symbol table and an
 * Analyzer that infers expression types and reports findings. PouAnalysis builds an Analyzer,
 * defines each declaration of the POU in a scope under the global one, then takes the body one
 * statement at a time; finish() adds the per-declaration warnings and a count of what was left
 * out. A Symbol keeps only a tag, a length or a position in the table's list of complex types, and
 * type_of rebuilds a full DataType from them. Every diagnostic goes through Analyzer::report,
 * which applies the omission option and the cap on listed diagnostics.
 */
#include "brannox/frontend/analysis/symbol_table.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::frontend {

// Pure ASCII is upper-cased in place, letter by letter. At the first byte of 0x80 or more, the
// whole name is redone from the original input with ICU, whose full case mapping can change the
// length (for example 'ß' becomes "SS"), so the partly changed copy is thrown away.
std::string upper_type_name(std::string_view name) {
    std::string out(name);
    bool ascii = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    }
    if (ascii) return out;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    text.toUpper();
    // toUTF8String appends to its argument, so the ASCII attempt must be cleared first.
    out.clear();
    text.toUTF8String(out);
    return out;
}

namespace {

using Tag = DataType::Tag;

// Indexed by the numeric value of a Tag, so the order must follow the enum exactly. User's entry
// is empty because type_name returns the user type's own name instead.
constexpr std::array<std::string_view, 25> kTagNames = {
    "BOOL",  "BYTE",   "WORD",    "DWORD", "LWORD", "SINT",  "INT",  "DINT", "LINT",
    "USINT", "UINT",   "UDINT",   "ULINT", "REAL",  "LREAL", "TIME", "DATE", "TOD",
    "DT",    "STRING", "WSTRING", "ARRAY", "",      "ANY",   "?"};

}  // namespace

// Examples: a STRING without a length prints "STRING", a STRING of length 10 prints "STRING[10]",
// and an ARRAY of 2 dimensions of INT prints "ARRAY[2] OF INT".
std::string type_name(const DataType& type) {
    switch (type.tag) {
        case Tag::String:
        case Tag::WString: {
            std::string out(kTagNames[static_cast<std::size_t>(type.tag)]);
            if (type.length) out += "[" + std::to_string(*type.length) + "]";
            return out;
        }
        case Tag::Array:
            return "ARRAY[" + std::to_string(type.dimensions) + "] OF " +
                   (type.element ? type_name(*type.element) : std::string("?"));
        case Tag::User:
            return type.name;
        default:
            return std::string(kTagNames[static_cast<std::size_t>(type.tag)]);
    }
}

// Lengths are part of the type: STRING and STRING[10] are not equal. Arrays must agree in
// dimension count and, recursively, in element type; an array with a null element equals nothing.
bool types_equal(const DataType& a, const DataType& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case Tag::String:
        case Tag::WString:
            return a.length == b.length;
        case Tag::Array:
            return a.dimensions == b.dimensions && a.element && b.element &&
                   types_equal(*a.element, *b.element);
        case Tag::User:
            return a.name == b.name;
        default:
            return true;
    }
}

namespace {

using TagName = PackedNameTable<Tag>::Entry;

// TIME_OF_DAY and DATE_AND_TIME are aliases with the same tags as TOD and DT. Every entry's name
// is upper-case ASCII, and none maps to Unknown, which the packed table uses to mean not found.
constexpr TagName kElementaryNames[] = {
    {"BOOL", Tag::Bool},       {"BYTE", Tag::Byte},       {"WORD", Tag::Word},
    {"DWORD", Tag::Dword},     {"LWORD", Tag::Lword},     {"SINT", Tag::Sint},
    {"INT", Tag::Int},         {"DINT", Tag::Dint},       {"LINT", Tag::Lint},
    {"USINT", Tag::Usint},     {"UINT", Tag::Uint},       {"UDINT", Tag::Udint},
    {"ULINT", Tag::Ulint},     {"REAL", Tag::Real},       {"LREAL", Tag::Lreal},
    {"TIME", Tag::Time},       {"DATE", Tag::Date},       {"TOD", Tag::Tod},
    {"TIME_OF_DAY", Tag::Tod}, {"DT", Tag::Dt},           {"DATE_AND_TIME", Tag::Dt},
    {"STRING", Tag::String},   {"WSTRING", Tag::WString},
};

// A linear scan, for names already upper-cased; it is the slow path taken for long or non-ASCII
// names.
std::optional<Tag> tag_of_upper(std::string_view upper) {
    for (const TagName& n : kElementaryNames)
        if (n.name == upper) return n.value;
    return std::nullopt;
}


// The elementary type a name stands for, in any letter case; nothing for any other name.
std::optional<Tag> elementary_tag(std::string_view name) {
    if (name.size() > 8) {
        // Only a name with non-ASCII letters can shrink to an elementary name when upper-cased;
        // the two long ASCII ones are compared whole.
        for (char c : name)
            if (static_cast<unsigned char>(c) >= 0x80) return tag_of_upper(upper_type_name(name));
        if (name.size() != 11 && name.size() != 13) return std::nullopt;
        return tag_of_upper(upper_type_name(name));
    }
    // Up to 8 ASCII bytes are packed little-endian into one 64-bit key, upper-cased on the way:
    // "int" gives 'I' in bits 0 to 7, 'N' in 8 to 15 and 'T' in 16 to 23, with zero above. Shorter
    // names leave the high bytes zero, so lengths cannot collide.
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) return tag_of_upper(upper_type_name(name));
        key |= static_cast<std::uint64_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) << (8 * i);
    }
    static constexpr PackedNameTable<Tag> kTable(kElementaryNames, Tag::Unknown);
    const Tag tag = kTable.find(key);
    if (tag == Tag::Unknown) return std::nullopt;
    return tag;
}

}  // namespace

// Any name that is not elementary becomes a User type carrying the name exactly as written,
// without upper-casing it.
DataType type_from_name(std::string_view name) {
    if (auto tag = elementary_tag(name)) return DataType::of(*tag);
    return DataType::user(std::string(name));
}

// The dimension count of each level is the number of its index ranges. Example: ARRAY[1..2] OF
// ARRAY[1..3, 1..4] OF INT collects dims {1, 2}, reaches INT, then wraps from the back: first
// ARRAY[2] OF INT, then ARRAY[1] OF that.
DataType type_of_spec(const TypeSpec& spec) {
    // Array element types nest; walk down to the innermost element, then build back up.
    std::vector<std::uint64_t> dims;
    const TypeSpec* cur = &spec;
    while (const auto* arr = cur->as<type_spec::Array>()) {
        dims.push_back(arr->dimensions.size());
        if (!arr->element) break;
        cur = arr->element.get();
    }
    DataType inner;
    if (const auto* named = cur->as<type_spec::Named>()) {
        inner = type_from_name(named->name);
    } else if (const auto* sub = cur->as<type_spec::Subrange>()) {
        inner = type_from_name(sub->base);
    } else if (const auto* s = cur->as<type_spec::String>()) {
        inner = DataType::of(Tag::String);
        inner.length = s->length;
    } else if (const auto* w = cur->as<type_spec::WString>()) {
        inner = DataType::of(Tag::WString);
        inner.length = w->length;
    } else {
        inner = DataType::unknown();  // an array without element type
    }
    for (auto it = dims.rbegin(); it != dims.rend(); ++it)
        inner = DataType::array(*it, std::move(inner));
    return inner;
}

// Both names must already be upper-cased, since the comparison is exact. A known block without the
// member stops the search at once rather than going on to the other blocks.
std::optional<DataType> standard_block_member(std::string_view block, std::string_view member) {
    struct Member {
        std::string_view name;
        Tag tag;
    };
    struct Block {
        std::string_view name;
        std::array<Member, 8> members;  // unused entries have an empty name
    };
    static constexpr Member kTimer[] = {
        {"IN", Tag::Bool}, {"PT", Tag::Time}, {"Q", Tag::Bool}, {"ET", Tag::Time}};
    // CTUD is the one block filling all eight member slots; shorter lists leave the remaining
    // slots with an empty name, which the member loop skips.
    static constexpr Block kBlocks[] = {
        {"TON", {kTimer[0], kTimer[1], kTimer[2], kTimer[3]}},
        {"TOF", {kTimer[0], kTimer[1], kTimer[2], kTimer[3]}},
        {"TP", {kTimer[0], kTimer[1], kTimer[2], kTimer[3]}},
        {"CTU",
         {{{"CU", Tag::Bool},
           {"R", Tag::Bool},
           {"PV", Tag::Int},
           {"Q", Tag::Bool},
           {"CV", Tag::Int}}}},
        {"CTD",
         {{{"CD", Tag::Bool},
           {"LD", Tag::Bool},
           {"PV", Tag::Int},
           {"Q", Tag::Bool},
           {"CV", Tag::Int}}}},
        {"CTUD",
         {{{"CU", Tag::Bool},
           {"CD", Tag::Bool},
           {"R", Tag::Bool},
           {"LD", Tag::Bool},
           {"PV", Tag::Int},
           {"QU", Tag::Bool},
           {"QD", Tag::Bool},
           {"CV", Tag::Int}}}},
        {"R_TRIG", {{{"CLK", Tag::Bool}, {"Q", Tag::Bool}}}},
        {"F_TRIG", {{{"CLK", Tag::Bool}, {"Q", Tag::Bool}}}},
    };
    for (const Block& b : kBlocks) {
        if (b.name != block) continue;
        for (const Member& m : b.members)
            if (!m.name.empty() && m.name == member) return DataType::of(m.tag);
        return std::nullopt;
    }
    return std::nullopt;
}

NameMap<std::vector<std::string>> enum_value_types(const std::vector<TypeDecl>& declarations) {
    NameMap<std::vector<std::string>> out;
    for (const TypeDecl& d : declarations) {
        const auto* e = std::get_if<type_decl::Enum>(&d.kind);
        if (!e) continue;
        for (const EnumValue& v : e->values) {
            auto& types = out[v.name];
            // Only the most recently added type is compared, so a value listed twice in the same
            // ENUM declaration adds its type once.
            if (types.empty() || types.back() != d.name) types.push_back(d.name);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

SymbolTable::SymbolTable() { scopes_.push_back(Scope{"global", {}, {}, std::nullopt}); }

// The new scope's parent is the current one, so lookups from it fall back outward; the table never
// removes scopes.
void SymbolTable::enter_scope(std::string name) {
    scopes_.push_back(Scope{std::move(name), {}, {}, current_});
    current_ = scopes_.size() - 1;
}

// The global scope has no parent, so exiting it leaves the table where it is.
void SymbolTable::exit_scope() {
    if (scopes_[current_].parent) current_ = *scopes_[current_].parent;
}

std::optional<AnalysisDiagnostic> SymbolTable::define(std::string_view name, const TypeSpec& spec,
                                                      Span span, bool writable,
                                                      bool initialized) {
    Scope& scope = scopes_[current_];
    // The index stores only positions in `symbols` and reads names back through this callback,
    // which is why the name views must outlive the table.
    const auto name_of = [&](std::uint32_t k) { return scope.symbols[k].name; };
    // The proposed position is the size before emplace_back, which is exactly where the new symbol
    // lands. On a duplicate the scope is left unchanged and the diagnostic carries the earlier
    // definition's span.
    auto [at, fresh] =
        scope.index.insert(name, static_cast<std::uint32_t>(scope.symbols.size()), name_of);
    if (!fresh) {
        const Symbol& earlier = scope.symbols[at];
        return AnalysisDiagnostic{diag::DuplicateDefinition{earlier.span, std::string(name)}, span,
                                  Severity::Error};
    }
    Symbol& s = scope.symbols.emplace_back();
    s.name = name;
    s.span = span;
    s.writable = writable;
    s.initialized = initialized;
    // Most declarations name an elementary type or a text of some length: the tag says it all.
    const auto* named = spec.as<type_spec::Named>();
    const auto tag = named ? elementary_tag(named->name) : std::nullopt;
    if (tag) {
        s.tag = *tag;
    } else if (const auto* str = spec.as<type_spec::String>()) {
        s.tag = Tag::String;
        s.has_length = str->length.has_value();
        s.length = str->length.value_or(0);
    } else if (const auto* wstr = spec.as<type_spec::WString>()) {
        s.tag = Tag::WString;
        s.has_length = wstr->length.has_value();
        s.length = wstr->length.value_or(0);
    } else if (named) {
        // Many declarations share a user type (thousands of TON instances): one entry each.
        s.tag = Tag::User;
        // The entry is keyed by the type name as written in the declaration.
        auto [known, fresh] = user_types_.try_emplace(
            named->name, static_cast<std::uint32_t>(complex_types_.size()));
        if (fresh) complex_types_.push_back(DataType::user(named->name));
        s.complex = known->second;
    } else {
        // Arrays and subranges land here, each declaration with its own entry. A subrange of an
        // elementary base gets that base's tag, and type_of then reads only the tag, not the
        // entry.
        DataType t = type_of_spec(spec);
        s.tag = t.tag;
        s.complex = static_cast<std::uint32_t>(complex_types_.size());
        complex_types_.push_back(std::move(t));
    }
    return std::nullopt;
}

// Only meaningful for a symbol tagged Array or User; for other tags `complex` is 0 and points at
// whatever entry comes first, if any.
const DataType& SymbolTable::complex_type(const Symbol& symbol) const {
    return complex_types_[symbol.complex];
}

DataType SymbolTable::type_of(const Symbol& symbol) const {
    if (symbol.tag == Tag::Array || symbol.tag == Tag::User) return complex_types_[symbol.complex];
    DataType t = DataType::of(symbol.tag);
    if (symbol.has_length) t.length = symbol.length;
    return t;
}

// Reserving before defining keeps symbols from moving, so Symbol pointers handed out by
// lookup_symbol stay valid while the rest are defined. The whole buffer is then advised for huge
// pages.
void SymbolTable::reserve(std::size_t count) {
    Scope& scope = scopes_[current_];
    scope.symbols.reserve(scope.symbols.size() + count);
    sysmem::advise_huge_pages(scope.symbols.data(), scope.symbols.capacity() * sizeof(Symbol));
    scope.index.reserve(scope.index.size() + count);
}

// Searches the current scope first, then each parent up to the global scope, so an inner name
// hides an outer one. Gives null when no scope holds the name.
const Symbol* SymbolTable::lookup_symbol(std::string_view name) const {
    std::optional<std::size_t> at = current_;
    while (at) {
        const Scope& scope = scopes_[*at];
        const auto k = scope.index.find(name, [&](std::uint32_t i) { return scope.symbols[i].name; });
        if (k != FlatNameIndex::kNone) return &scope.symbols[k];
        at = scope.parent;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace {

// `constant` is set for literals, for symbols of CONSTANT blocks and for ENUM values; an
// assignment to a plain name that infers as constant is reported.
struct Inferred {
    DataType type;
    bool constant = false;
};

class Analyzer {
  public:
    Analyzer(const AnalysisContext& context, std::vector<AnalysisDiagnostic>& out)
        : context_(context), out_(out) {}

    SymbolTable table;

    Inferred infer(const Expression& e, std::size_t depth = 0) {
        // The parser bounds tree height; a tree built some other way is refused here rather
        // than exhausting the stack.
        if (depth > kMaxTreeDepth) return {DataType::unknown(), false};
        using namespace expr;
        switch (e.kind()) {
            case ExprKind::IntLiteral:
                // An integer literal is always DINT and a real literal always LREAL, whatever its
                // value; assignment compatibility then decides whether the narrower targets accept
                // it.
                return {DataType::of(Tag::Dint), true};
            case ExprKind::RealLiteral:
                return {DataType::of(Tag::Lreal), true};
            case ExprKind::StringLiteral:
                return {DataType::of(Tag::String), true};
            case ExprKind::WStringLiteral:
                return {DataType::of(Tag::WString), true};
            case ExprKind::BoolLiteral:
                return {DataType::of(Tag::Bool), true};
            case ExprKind::TimeLiteral:
                return {DataType::of(Tag::Time), true};
            case ExprKind::DateLiteral:
                return {DataType::of(Tag::Date), true};
            case ExprKind::TodLiteral:
                return {DataType::of(Tag::Tod), true};
            case ExprKind::DateTimeLiteral:
                return {DataType::of(Tag::Dt), true};
            case ExprKind::Identifier: {
                const auto& id = *e.as<Identifier>();
                // A declared name is looked up before the ENUM values, so a variable called `Idle`
                // hides the ENUM value `Idle`.
                if (const Symbol* s = table.lookup_symbol(id.name))
                    return {table.type_of(*s), !s->writable};
                // A value of an ENUM type written without its type name.
                if (auto it = context_.enum_values.find(id.name);
                    it != context_.enum_values.end()) {
                    // An ambiguous value is still treated as a constant of unknown type, so later
                    // checks on it stay silent.
                    if (it->second.size() > 1)
                        report(diag::AmbiguousEnumValue{id.name, it->second}, e.span,
                               Severity::Error);
                    return {DataType::unknown(), true};
                }
                report(diag::UndefinedIdentifier{id.name}, e.span, Severity::Error);
                return {DataType::unknown(), false};
            }
            case ExprKind::DirectAddress:
                return {DataType::of(Tag::Bool), false};
            case ExprKind::Paren:
                return infer(*e.as<Paren>()->inner, depth + 1);
            case ExprKind::UnaryOp: {
                const auto& u = *e.as<UnaryOp>();
                // The operand's constant flag is dropped: a negated literal is not a constant for
                // the assignment checks.
                DataType t = infer(*u.operand, depth + 1).type;
                // An unknown operand was reported where it arose, or cannot be known.
                if (t.is_unknown()) return {t, false};
                // Negation keeps any numeric type; NOT keeps any bit, integer or BOOL type. Any
                // other operand type is reported once, and unknown is returned so enclosing
                // expressions do not report it again.
                if (u.op == UnaryOperator::Neg) {
                    if (t.is_numeric()) return {t, false};
                    report(diag::InvalidOperator{"-", type_name(t)}, e.span, Severity::Error);
                } else {
                    if (t.is_bit_or_integer()) return {t, false};
                    if (t.tag == Tag::Bool) return {t, false};
                    report(diag::InvalidOperator{"NOT", type_name(t)}, e.span, Severity::Error);
                }
                return {DataType::unknown(), false};
            }
            case ExprKind::BinaryOp:
                return {infer_binary(e, *e.as<BinaryOp>(), depth), false};
            case ExprKind::Call: {
                const auto& c = *e.as<Call>();
                DataType first = DataType::unknown();
                // Every argument is inferred for its own diagnostics. `first` is set only when the
                // first argument has a value; otherwise it stays unknown and ABS falls back to the
                // table's LREAL.
                for (const CallArg& a : c.args) {
                    if (!a.value) continue;
                    DataType t = infer(*a.value, depth + 1).type;
                    if (&a == &c.args.front()) first = t;
                }
                // ABS keeps the type of its argument: ABS of a DINT is a DINT.
                if (c.args.size() == 1 && first.is_numeric() && upper_type_name(c.name) == "ABS")
                    return {first, false};
                return {call_result_type(c.name), false};
            }
            case ExprKind::Index: {
                const auto& ix = *e.as<Index>();
                DataType base = infer(*ix.base, depth + 1).type;
                // Every index is checked even when the base is not an array; an index of unknown
                // type is not reported.
                for (const Expression& i : ix.indexes) {
                    DataType it = infer(i, depth + 1).type;
                    if (!it.is_bit_or_integer() && !it.is_unknown())
                        report(diag::NonIntegerIndex{}, i.span, Severity::Error);
                }
                // A wrong index count is reported, but the element type is still returned so
                // checking can go on: ARRAY[2] OF INT indexed as a[i] reports 2 against 1 and
                // gives INT. A base that is not an array gives unknown without a report.
                if (base.tag == Tag::Array) {
                    if (base.dimensions != ix.indexes.size())
                        report(diag::DimensionMismatch{base.dimensions, ix.indexes.size()}, e.span,
                               Severity::Error);
                    return {*base.element, false};
                }
                return {DataType::unknown(), false};
            }
            case ExprKind::Member: {
                const auto& m = *e.as<Member>();
                // A member of an ENUM type name is one of its values, unless a variable of
                // that name hides the type.
                if (const auto* id = m.base->as<Identifier>()) {
                    const Symbol* s = table.lookup_symbol(id->name);
                    if (!s && context_.enum_types.count(upper_type_name(id->name)))
                        return {DataType::unknown(), true};
                    // A declared name: its type is all that inferring it would give.
                    if (s) {
                        // A declared name of a non-user type gives unknown without a report; this
                        // path reads the type in place rather than copying it through type_of.
                        if (s->tag != Tag::User) return {DataType::unknown(), false};
                        return {member_type(table.complex_type(*s).name, m.member), false};
                    }
                }
                // Reached for a base that is not a plain name, such as a.b.c or arr[i].Q, and for
                // a plain name that is neither declared nor an ENUM type, whose
                // undefined-identifier error infer then reports.
                const DataType base = infer(*m.base, depth + 1).type;
                if (base.tag != Tag::User) return {DataType::unknown(), false};
                return {member_type(base.name, m.member), false};
            }
        }
        return {DataType::unknown(), false};
    }

    // The type of member `name` of a value of the user type `type_name`.
    DataType member_type(std::string_view type_name, std::string_view name) const {
        // Standard blocks are looked up before the STRUCT fields, so a STRUCT named like TON or
        // CTU gets the block's members. Both names are upper-cased here, as the two tables
        // require. Example: `t.q` of a `Ton` looks up TON and Q and gives BOOL.
        const std::string type = upper_type_name(type_name);
        const std::string member = upper_type_name(name);
        if (auto t = standard_block_member(type, member)) return *t;
        if (auto it = context_.struct_fields.find(type); it != context_.struct_fields.end()) {
            if (auto f = it->second.find(member); f != it->second.end()) return f->second;
        }
        return DataType::unknown();
    }

    // A non-BOOL condition is only a warning, unlike most findings; an unknown condition is silent
    // because its cause was reported where it arose.
    void check_condition(const Expression& e) {
        DataType t = infer(e).type;
        if (t.tag != Tag::Bool && !t.is_unknown())
            report(diag::TypeMismatch{"BOOL", type_name(t)}, e.span, Severity::Warning);
    }

    void check_statements(const StatementList& list) {
        for (const Statement& s : list) check_statement(s);
    }

    void check_statement(const Statement& s) {
        using namespace stmt;
        switch (s.kind()) {
            case StmtKind::Assignment: {
                const auto& a = *s.as<Assignment>();
                Inferred target = infer(a.target);
                DataType value = infer(a.value).type;
                const DataType& t = target.type;
                // No report when either side is ANY or unknown, or when compatible allows it.
                // Example: an INT target with a DINT literal value passes, since any numeric
                // target accepts any bit or integer value.
                if (!types_equal(t, value) && t.tag != Tag::Any && value.tag != Tag::Any &&
                    !t.is_unknown() && !value.is_unknown() && !compatible(t, value))
                    report(diag::TypeMismatch{type_name(t), type_name(value)}, a.value.span,
                           Severity::Error);
                // A plain name is judged by infer's constant flag, which covers both CONSTANT
                // variables and ENUM values; element, field and parenthesized targets are traced
                // back to their root variable by constant_written_in_part.
                if (const auto* id = a.target.as<expr::Identifier>(); id && target.constant)
                    report(diag::AssignToConstant{id->name}, a.target.span, Severity::Error);
                else if (const Symbol* c = constant_written_in_part(a.target))
                    report(diag::AssignToConstant{std::string(c->name)}, a.target.span,
                           Severity::Error);
                break;
            }
            case StmtKind::If: {
                const auto& i = *s.as<If>();
                check_condition(i.condition);
                check_statements(i.then_body);
                for (const ElsifBranch& b : i.elsif_branches) {
                    check_condition(b.condition);
                    check_statements(b.body);
                }
                if (i.else_body) check_statements(*i.else_body);
                break;
            }
            case StmtKind::Case: {
                const auto& c = *s.as<Case>();
                // The selector is inferred only for its own diagnostics; the branch labels are not
                // checked against it.
                infer(c.selector);
                for (const CaseBranch& b : c.branches) check_statements(b.body);
                if (c.else_body) check_statements(*c.else_body);
                break;
            }
            case StmtKind::For: {
                const auto& f = *s.as<For>();
                // The loop counts in its variable: reported at FOR, the variable and its start.
                if (const Symbol* v = table.lookup_symbol(f.variable); v && !v->writable)
                    report(diag::AssignToConstant{f.variable},
                           Span{s.span.start, std::max(s.span.start, f.start.span.end)},
                           Severity::Error);
                check_integer(f.start);
                check_integer(f.end);
                if (f.step) check_integer(*f.step);
                check_statements(f.body);
                break;
            }
            case StmtKind::While: {
                const auto& w = *s.as<While>();
                check_condition(w.condition);
                check_statements(w.body);
                break;
            }
            case StmtKind::Repeat: {
                const auto& r = *s.as<Repeat>();
                // The body is checked before the condition, following source order, so diagnostics
                // come out in the order they appear.
                check_statements(r.body);
                check_condition(r.condition);
                break;
            }
            case StmtKind::Return: {
                const auto& r = *s.as<Return>();
                if (r.value) infer(*r.value);
                break;
            }
            case StmtKind::Call: {
                for (const CallArg& a : s.as<Call>()->args)
                    if (a.value) infer(*a.value);
                break;
            }
            case StmtKind::Exit:
            case StmtKind::Continue:
            case StmtKind::Empty:
                break;
        }
    }

    // Omitted kinds are dropped before anything is counted, so an omitted type-mismatch error sets
    // no error flag. Errors past the cap still set found_error_. For left-out findings only the
    // first span and the worst severity are kept.
    void report(DiagnosticKind kind, Span span, Severity severity) {
        if (context_.omit_unused_and_mismatch &&
            (std::holds_alternative<diag::UnusedVariable>(kind) ||
             std::holds_alternative<diag::TypeMismatch>(kind)))
            return;
        if (severity == Severity::Error) found_error_ = true;
        if (out_.size() < context_.max_diagnostics) {
            out_.push_back(AnalysisDiagnostic{std::move(kind), span, severity});
            return;
        }
        if (omitted_++ == 0) omitted_span_ = span;
        // Relies on Severity ordering from the mildest to the worst; omitted_severity_ starts at
        // Hint, so the first left-out finding sets it.
        if (severity > omitted_severity_) omitted_severity_ = severity;
    }

    // Appends the count of what report() left out, if anything.
    void finish() {
        // With a cap of N, the summary is appended after the N listed entries, keeping the first
        // left-out finding's span.
        if (omitted_ == 0) return;
        out_.push_back(
            AnalysisDiagnostic{diag::MoreDiagnostics{omitted_}, omitted_span_, omitted_severity_});
    }

    bool found_error() const { return found_error_; }
    bool reports_unused() const { return !context_.omit_unused_and_mismatch; }
    // Room for `count` more reports, within the most that are listed.
    void reserve_reports(std::size_t count) {
        // Never reserves beyond the cap, and never below the current size. Example: 3 listed, 10
        // coming, cap 5: min(13, max(3, 5)) = 5.
        out_.reserve(std::min(out_.size() + count, std::max(out_.size(), context_.max_diagnostics)));
    }

  private:
    // The CONSTANT whose element or field (or the whole of it, in parentheses) an assignment
    // target writes; null for any other target and for a plain name.
    const Symbol* constant_written_in_part(const Expression& target) const {
        // A plain name returns null because the caller already judged it through infer's constant
        // flag, which also covers ENUM values.
        const Expression* e = &target;
        if (e->as<expr::Identifier>()) return nullptr;
        // Walks down through parentheses, indexes and members to the root name, at most
        // kMaxTreeDepth + 1 steps, so a degenerate tree cannot loop for long. Example: `K[1].x :=
        // 0` with K CONSTANT gives K. Any other node, such as a call, gives null.
        for (std::size_t depth = 0; depth <= kMaxTreeDepth; ++depth) {
            if (const auto* p = e->as<expr::Paren>()) {
                e = p->inner.get();
            } else if (const auto* ix = e->as<expr::Index>()) {
                e = ix->base.get();
            } else if (const auto* m = e->as<expr::Member>()) {
                e = m->base.get();
            } else if (const auto* id = e->as<expr::Identifier>()) {
                const Symbol* s = table.lookup_symbol(id->name);
                return s && !s->writable ? s : nullptr;
            } else {
                return nullptr;
            }
        }
        return nullptr;
    }

    // Only one direction widens: a REAL target takes a DINT, but a DINT target does not take an
    // LREAL. Any text takes any text, STRING and WSTRING alike, whatever their lengths.
    static bool compatible(const DataType& target, const DataType& value) {
        if (target.is_numeric() && value.is_bit_or_integer()) return true;
        if (target.is_string() && value.is_string()) return true;
        return false;
    }

    // An operand of unknown type passes silently; any known non-integer type, REAL included, is an
    // error, not a warning.
    void check_integer(const Expression& e) {
        DataType t = infer(e).type;
        if (!t.is_bit_or_integer() && !t.is_unknown())
            report(diag::TypeMismatch{"integer", type_name(t)}, e.span, Severity::Error);
    }

    DataType infer_binary(const Expression& e, const expr::BinaryOp& b, std::size_t depth) {
        // Kept where infer made them: moving a type moves its name too.
        const Inferred left = infer(*b.left, depth + 1);
        // Both sides are inferred before any check, so diagnostics inside the left operand come
        // out before those inside the right.
        const Inferred right = infer(*b.right, depth + 1);
        const DataType& l = left.type;
        const DataType& r = right.type;
        switch (b.op) {
            case BinaryOperator::Add:
            case BinaryOperator::Sub:
            case BinaryOperator::Mul:
            case BinaryOperator::Div:
            case BinaryOperator::Mod:
            case BinaryOperator::Power:
                // Any two numeric types give LREAL when either one is REAL or LREAL, otherwise
                // DINT: INT + INT gives DINT, REAL * INT gives LREAL, BYTE + SINT gives DINT.
                if (l.is_numeric() && r.is_numeric())
                    return DataType::of(l.is_real() || r.is_real() ? Tag::Lreal : Tag::Dint);
                // TIME, DATE, TOD and DT all count as times here, so any two of them under + or -
                // give TIME.
                if (l.is_time() && r.is_time() &&
                    (b.op == BinaryOperator::Add || b.op == BinaryOperator::Sub))
                    return DataType::of(Tag::Time);
                // Texts have no arithmetic in the machine (it would compute 0.0): CONCAT
                // joins texts, so '+' on two texts is reported like any other mismatch.
                break;
            case BinaryOperator::Eq:
            case BinaryOperator::Ne:
            case BinaryOperator::Lt:
            case BinaryOperator::Le:
            case BinaryOperator::Gt:
            case BinaryOperator::Ge:
                // Comparisons give BOOL for any operand types; the operands are not checked
                // against each other.
                return DataType::of(Tag::Bool);
            case BinaryOperator::And:
            case BinaryOperator::Or:
            case BinaryOperator::Xor:
                // Two BOOLs give BOOL, and any two bit or integer types give DINT; mixing BOOL
                // with an integer falls through and is reported as incompatible.
                if (l.tag == Tag::Bool && r.tag == Tag::Bool) return DataType::of(Tag::Bool);
                if (l.is_bit_or_integer() && r.is_bit_or_integer()) return DataType::of(Tag::Dint);
                break;
        }
        // The selection functions (MAX, LIMIT, SEL...) give ANY: the type of their arguments,
        // which the analysis does not work out.
        if (l.is_unknown() || r.is_unknown() || l.tag == Tag::Any || r.tag == Tag::Any)
            return DataType::unknown();
        report(diag::IncompatibleTypes{type_name(l), type_name(r),
                                       std::string(binary_operator_name(b.op))},
               e.span, Severity::Error);
        return DataType::unknown();
    }

    static DataType call_result_type(std::string_view name) {
        // Built once, on the first call; later calls only look names up. Names are matched after
        // upper-casing, so any letter case works.
        static const std::unordered_map<std::string, Tag> kResults = [] {
            std::unordered_map<std::string, Tag> m;
            for (auto n : {"LN", "ABS", "LOG", "EXP", "SIN", "COS", "TAN", "SQRT", "ASIN", "ACOS",
                           "ATAN", "ATAN2", "INT_TO_REAL", "DINT_TO_REAL", "STRING_TO_REAL"})
                m.emplace(n, Tag::Lreal);
            for (auto n :
                 {"LEN", "FIND", "TRUNC", "ROUND", "BOOL_TO_INT", "REAL_TO_INT", "STRING_TO_INT"})
                m.emplace(n, Tag::Dint);
            for (auto n : {"SHL", "SHR", "ROL", "ROR"}) m.emplace(n, Tag::Dword);
            for (auto n : {"SEL", "MAX", "MIN", "MUX", "LIMIT"}) m.emplace(n, Tag::Any);
            for (auto n : {"MID", "LEFT", "RIGHT", "CONCAT", "INSERT", "DELETE", "REPLACE",
                           "INT_TO_STRING", "REAL_TO_STRING"})
                m.emplace(n, Tag::String);
            return m;
        }();
        auto it = kResults.find(upper_type_name(name));
        // A function missing from the table gives unknown, which silences every check on its
        // result.
        return it == kResults.end() ? DataType::unknown() : DataType::of(it->second);
    }

    const AnalysisContext& context_;
    std::vector<AnalysisDiagnostic>& out_;
    // How many findings report() left out past the cap; finish() appends a summary only when it is
    // nonzero.
    std::uint64_t omitted_ = 0;
    Span omitted_span_;
    Severity omitted_severity_ = Severity::Hint;
    bool found_error_ = false;
};

}  // namespace

struct PouAnalysis::Impl {
    // `out` is declared before `a` and so is built first; the Analyzer stores a reference to it in
    // its constructor.
    Impl(const AnalysisContext& context) : a(context, out) {}
    std::vector<AnalysisDiagnostic> out;
    Analyzer a;
};

PouAnalysis::PouAnalysis(const Pou& pou, const AnalysisContext& context)
    : impl_(std::make_unique<Impl>(context)) {
    Analyzer& a = impl_->a;
    // The POU's scope is entered under the global one and stays current until finish().
    a.table.enter_scope(pou.name);
    std::size_t declarations = 0;
    for (const VarBlock& block : pou.var_blocks) declarations += block.declarations.size();
    // One reservation for every declaration of the POU, so no definition moves the symbols that
    // earlier ones were stored in.
    a.table.reserve(declarations);
    for (const VarBlock& block : pou.var_blocks) {
        for (const VarDecl& d : block.declarations) {
            // Declarations of a CONSTANT block are not writable; a declaration counts as
            // initialized when it has an initial value. A duplicate goes through report() so it
            // respects the cap and the error flag like any other finding.
            if (auto dup = a.table.define(d.name, d.type, d.span, !block.constant,
                                          d.initial_value.has_value()))
                a.report(std::move(dup->kind), dup->span, dup->severity);
        }
    }
}

PouAnalysis::~PouAnalysis() = default;

void PouAnalysis::check(const Statement& statement) { impl_->a.check_statement(statement); }

bool PouAnalysis::found_error() const { return impl_->a.found_error(); }

std::vector<AnalysisDiagnostic> PouAnalysis::finish() {
    Analyzer& a = impl_->a;
    // Final checks, in declaration order, into room made for them at once: a program can have
    // a warning for each of many thousand declarations.
    std::size_t coming = 0;
    for (const Scope& scope : a.table.scopes())
        for (const Symbol& s : scope.symbols)
            coming += (!s.used && a.reports_unused()) + (s.writable && !s.initialized);
    a.reserve_reports(coming);
    for (const Scope& scope : a.table.scopes()) {
        for (const Symbol& s : scope.symbols) {
            if (!s.used && a.reports_unused())
                a.report(diag::UnusedVariable{std::string(s.name)}, s.span, Severity::Warning);
            if (s.writable && !s.initialized)
                a.report(diag::UninitializedVariable{std::string(s.name)}, s.span,
                         Severity::Warning);
        }
    }
    // The POU's scope is left before the summary is appended. The list is moved out, so the
    // analysis holds no diagnostics afterward.
    a.table.exit_scope();
    a.finish();
    return std::move(impl_->out);
}

// The one-pass form of PouAnalysis, checking every statement of the body in order before finish().
std::vector<AnalysisDiagnostic> analyze(const Pou& pou, const AnalysisContext& context) {
    PouAnalysis analysis(pou, context);
    for (const Statement& s : pou.body) analysis.check(s);
    return analysis.finish();
}

}  // namespace brannox::frontend
