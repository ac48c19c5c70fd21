#pragma once

// Semantic analysis of one parsed POU: a symbol table of its declarations, type inference over
// every expression of the body and the findings reported as analysis diagnostics.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brannox/frontend/analysis/name_map.hpp"
#include "brannox/frontend/ast.hpp"
#include "brannox/frontend/diagnostics.hpp"
#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::frontend {

// The analysis's type of a declaration or an expression.
struct DataType {
    enum class Tag : std::uint8_t {
        Bool,
        Byte,
        Word,
        Dword,
        Lword,
        Sint,
        Int,
        Dint,
        Lint,
        Usint,
        Uint,
        Udint,
        Ulint,
        Real,
        Lreal,
        Time,
        Date,
        Tod,
        Dt,
        String,
        WString,
        Array,
        User,
        Any,
        Unknown,
    };

    Tag tag = Tag::Unknown;
    std::optional<std::uint32_t> length;      // String, WString
    std::uint64_t dimensions = 0;             // Array
    std::shared_ptr<const DataType> element;  // Array; never null for an Array
    std::string name;                         // User

    static DataType of(Tag tag) {
        DataType t;
        t.tag = tag;
        return t;
    }
    static DataType unknown() { return of(Tag::Unknown); }
    static DataType user(std::string name) {
        DataType t = of(Tag::User);
        t.name = std::move(name);
        return t;
    }
    static DataType array(std::uint64_t dims, DataType element) {
        DataType t = of(Tag::Array);
        t.dimensions = dims;
        t.element = std::make_shared<const DataType>(std::move(element));
        return t;
    }

    bool is_unknown() const { return tag == Tag::Unknown; }
    // BYTE, WORD, DWORD, LWORD and the eight integer types.
    bool is_bit_or_integer() const { return tag >= Tag::Byte && tag <= Tag::Ulint; }
    // The twelve above plus REAL and LREAL.
    bool is_numeric() const { return tag >= Tag::Byte && tag <= Tag::Lreal; }
    bool is_real() const { return tag == Tag::Real || tag == Tag::Lreal; }
    bool is_time() const { return tag >= Tag::Time && tag <= Tag::Dt; }
    bool is_string() const { return tag == Tag::String || tag == Tag::WString; }
};

// BOOL, INT, "STRING[10]", "ARRAY[2] OF INT", the user type's name, ANY, "?".
std::string type_name(const DataType& type);
bool types_equal(const DataType& a, const DataType& b);
DataType type_from_name(std::string_view name);
DataType type_of_spec(const TypeSpec& spec);

// One declared name. The name and the type are those of the declaration, which outlives the
// table; the type is kept as its tag (with the length of a STRING[n]) where that says all, and
// otherwise as an entry of the table's list of types (arrays, user types).
struct Symbol {
    std::string_view name;
    Span span;
    DataType::Tag tag = DataType::Tag::Unknown;
    bool has_length = false;
    bool writable = true;
    bool used = false;
    bool initialized = false;
    std::uint32_t length = 0;   // STRING[n] and WSTRING[n], when has_length
    std::uint32_t complex = 0;  // position in the table's list of types, for Array and User
};

struct Scope {
    std::string name;
    FlatNameIndex index;  // name -> position in `symbols`
    // In definition order. Reserved for all declarations of a POU and filled from the start:
    // a large one is mapped with huge pages.
    std::vector<Symbol, sysmem::LargePageAllocator<Symbol, sysmem::kHugePage, true>> symbols;
    std::optional<std::size_t> parent;
};

class SymbolTable {
  public:
    SymbolTable();

    void enter_scope(std::string name);
    void exit_scope();
    // Defines `name`, declared at `span` with the type `spec`, in the current scope; the name
    // and the type must outlive the table. A DuplicateDefinition diagnostic when the current
    // scope already holds the name.
    std::optional<AnalysisDiagnostic> define(std::string_view name, const TypeSpec& spec,
                                             Span span, bool writable, bool initialized);
    // Makes room in the current scope for `count` more symbols, so that defining them moves none.
    void reserve(std::size_t count);
    const Symbol* lookup_symbol(std::string_view name) const;
    // The symbol's type.
    DataType type_of(const Symbol& symbol) const;
    // The type of a symbol of an Array or User type, without copying it.
    const DataType& complex_type(const Symbol& symbol) const;

    const std::vector<Scope>& scopes() const { return scopes_; }

  private:
    std::vector<Scope> scopes_;
    std::vector<DataType> complex_types_;
    // The entry of each user type name (as written) in complex_types_.
    FlatNameMap<std::uint32_t, std::string_view> user_types_;
    std::size_t current_ = 0;
};

// What the analysis knows beyond the POU itself.
struct AnalysisContext {
    // ENUM type names of every source being compiled, upper-cased: `Color.Red` is a value of
    // the ENUM type Color, not a member of an undeclared variable.
    std::unordered_set<std::string> enum_types;
    // The ENUM types (names as declared) of each value name: a bare `Idle` stands for the one
    // value of that name when no variable is called so.
    NameMap<std::vector<std::string>> enum_values;
    // At most this many diagnostics are listed; when there are more, the last one listed says
    // how many were left out, with the severity of the worst of them.
    std::size_t max_diagnostics = SIZE_MAX;
    // Leaves out the unused-variable and type-mismatch findings (the compiler never shows
    // them), so they neither take room nor count.
    bool omit_unused_and_mismatch = false;
    // Field types of the STRUCT types of every source, by upper-cased type name and upper-cased
    // field name.
    std::unordered_map<std::string, std::unordered_map<std::string, DataType>> struct_fields;
};

// The type of a member of a standard function block (TON, TOF, TP, CTU, CTD, CTUD, R_TRIG,
// F_TRIG): `t.Q` of a TON is BOOL, `c.CV` of a CTU is INT. Both names upper-cased; nothing when
// the type is no standard block or has no such member.
std::optional<DataType> standard_block_member(std::string_view block, std::string_view member);

// For every value name of the ENUM declarations, the types that have it (names as declared, in
// declaration order, each once).
NameMap<std::vector<std::string>> enum_value_types(const std::vector<TypeDecl>& declarations);

// Upper-cases a type name the way type names are compared.
std::string upper_type_name(std::string_view name);

// Checks one POU; never stops early.
std::vector<AnalysisDiagnostic> analyze(const Pou& pou, const AnalysisContext& context = {});

// The same check one statement at a time, for a body read statement by statement: the
// declarations of `pou` when made (its body is not looked at), then each statement of the body
// in order, then finish(), which gives what analyze gives for the whole POU. `pou` and the
// context must outlive it; a statement may be dropped once it has been checked.
class PouAnalysis {
  public:
    PouAnalysis(const Pou& pou, const AnalysisContext& context);
    ~PouAnalysis();
    PouAnalysis(const PouAnalysis&) = delete;
    PouAnalysis& operator=(const PouAnalysis&) = delete;

    void check(const Statement& statement);
    // Whether an error has been found so far (listed or left out past the maximum).
    bool found_error() const;
    std::vector<AnalysisDiagnostic> finish();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brannox::frontend
