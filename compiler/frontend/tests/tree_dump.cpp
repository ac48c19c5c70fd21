/*
 * Renders frontend syntax trees as compact one-line text so tests can compare parses against
 * expected strings. Each public dump overload visits its node's std::variant with a local visitor
 * struct that has one operator() per alternative, and recurses through the other overloads for
 * child nodes. Small helpers in the anonymous namespace format numbers, direct addresses, argument
 * lists, bracketed blocks and array ranges. A whole Pou renders as its header, then one line per
 * variable block, then one line per body statement, so expected texts in tests depend on every
 * separator chosen here.
 */
#include "tree_dump.hpp"

#include <charconv>

namespace brannox::frontend::testing {

namespace {

// std::to_chars with no precision gives the shortest text that reads back as the same double, with
// no locale, so 150.0 becomes "150" and 1.5 becomes "1.5"; r.ptr marks where the written
// characters end.
std::string real(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The switch returns on each of the three areas, so "?" is reached only for a value outside the
// enumerators.
const char* area(AddressArea a) {
    switch (a) {
        case AddressArea::Input:
            return "I";
        case AddressArea::Output:
            return "Q";
        case AddressArea::Memory:
            return "M";
    }
    return "?";
}

// Indexes by the enumerator's integer value, so AddressSize must number its members 0 to 4 in the
// order X, B, W, D, L.
const char* size(AddressSize s) {
    static const char* kNames[] = {"X", "B", "W", "D", "L"};
    return kNames[static_cast<int>(s)];
}

// A named argument prints its name and ":=" with no spaces, so IN := start becomes
// "IN:=Id(start)"; arguments are joined by ", ", and an argument without a value prints only its
// name part.
std::string args(const TreeVector<CallArg>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        if (list[i].name) out += *list[i].name + ":=";
        if (list[i].value) out += dump(*list[i].value);
    }
    return out;
}

// Brackets keep nested bodies delimited inside If, Case and loop output; an empty list gives "[]".
std::string block(const StatementList& list) { return "[" + dump(list) + "]"; }

// Same rule as size: the table order must match VarBlockKind's enumerator values.
const char* var_block_name(VarBlockKind k) {
    static const char* kNames[] = {"VAR",      "VAR_INPUT",  "VAR_OUTPUT",  "VAR_IN_OUT",
                                   "VAR_TEMP", "VAR_GLOBAL", "VAR_EXTERNAL"};
    return kNames[static_cast<int>(k)];
}

// Dimensions are joined by ", ", each as low..high, so [1..3, 0..1] gives "Int(1)..Int(3),
// Int(0)..Int(1)".
std::string ranges(const TreeVector<ArrayRange>& dims) {
    std::string out;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += dump(dims[i].low) + ".." + dump(dims[i].high);
    }
    return out;
}

}  // namespace

// Time, date and time-of-day literals print their stored text rather than a computed value. Paren
// nodes are kept, so redundant parentheses in the source stay visible in the dump.
std::string dump(const Expression& e) {
    struct V {
        std::string operator()(const expr::IntLiteral& n) {
            return "Int(" + std::to_string(n.value) + ")";
        }
        std::string operator()(const expr::RealLiteral& n) { return "Real(" + real(n.value) + ")"; }
        std::string operator()(const expr::StringLiteral& n) { return "Str(" + n.value + ")"; }
        std::string operator()(const expr::WStringLiteral& n) { return "WStr(" + n.value + ")"; }
        std::string operator()(const expr::BoolLiteral& n) { return n.value ? "TRUE" : "FALSE"; }
        std::string operator()(const expr::TimeLiteral& n) { return "Time(" + n.text + ")"; }
        std::string operator()(const expr::DateLiteral& n) { return "Date(" + n.text + ")"; }
        std::string operator()(const expr::TodLiteral& n) { return "Tod(" + n.text + ")"; }
        std::string operator()(const expr::DateTimeLiteral& n) { return "Dt(" + n.text + ")"; }
        std::string operator()(const expr::Identifier& n) { return "Id(" + n.name + ")"; }
        std::string operator()(const expr::DirectAddress& n) {
            return std::string("Addr(") + area(n.area) + "," + size(n.size) + "," + n.address + ")";
        }
        std::string operator()(const expr::BinaryOp& n) {
            return std::string(binary_operator_name(n.op)) + "(" + dump(*n.left) + ", " +
                   dump(*n.right) + ")";
        }
        // Any unary operator other than Neg prints as Not.
        std::string operator()(const expr::UnaryOp& n) {
            return std::string(n.op == UnaryOperator::Neg ? "Neg(" : "Not(") + dump(*n.operand) +
                   ")";
        }
        std::string operator()(const expr::Call& n) {
            return "Call(" + n.name + "; " + args(n.args) + ")";
        }
        std::string operator()(const expr::Index& n) {
            std::string out = "Index(" + dump(*n.base) + "; ";
            for (std::size_t i = 0; i < n.indexes.size(); ++i) {
                if (i) out += ", ";
                out += dump(n.indexes[i]);
            }
            return out + ")";
        }
        std::string operator()(const expr::Member& n) {
            return "Member(" + dump(*n.base) + "." + n.member + ")";
        }
        std::string operator()(const expr::Paren& n) { return "Paren(" + dump(*n.inner) + ")"; }
    };
    // std::visit needs an overload for every alternative, so a new expression kind fails to
    // compile here until it gets a case.
    return std::visit(V{}, e.node);
}

std::string dump(const Statement& s) {
    struct V {
        std::string operator()(const stmt::Assignment& n) {
            return dump(n.target) + " := " + dump(n.value);
        }
        // Elsif branches print in source order, and "Else" appears only when an else body exists.
        std::string operator()(const stmt::If& n) {
            std::string out = "If(" + dump(n.condition) + " " + block(n.then_body);
            for (const auto& b : n.elsif_branches)
                out += " Elsif(" + dump(b.condition) + " " + block(b.body) + ")";
            if (n.else_body) out += " Else" + block(*n.else_body);
            return out + ")";
        }
        std::string operator()(const stmt::Case& n) {
            std::string out = "Case(" + dump(n.selector);
            for (const auto& b : n.branches) {
                out += " ";
                for (std::size_t i = 0; i < b.labels.size(); ++i) {
                    if (i) out += ",";
                    // Labels are separated by "," with no space, so the labels 0, 2..4 print as
                    // "Int(0),Int(2)..Int(4)" before ":[...]". Any label that is not a range is
                    // read with std::get as a single label.
                    if (auto* r = std::get_if<CaseLabelRange>(&b.labels[i])) {
                        out += dump(r->low) + ".." + dump(r->high);
                    } else {
                        out += dump(std::get<CaseLabelSingle>(b.labels[i]).value);
                    }
                }
                out += ":" + block(b.body);
            }
            if (n.else_body) out += " Else" + block(*n.else_body);
            return out + ")";
        }
        // Without a step, the " BY " part is left out entirely.
        std::string operator()(const stmt::For& n) {
            return "For(" + n.variable + " " + dump(n.start) + " " + dump(n.end) +
                   (n.step ? " BY " + dump(*n.step) : "") + " " + block(n.body) + ")";
        }
        std::string operator()(const stmt::While& n) {
            return "While(" + dump(n.condition) + " " + block(n.body) + ")";
        }
        std::string operator()(const stmt::Repeat& n) {
            return "Repeat(" + block(n.body) + " " + dump(n.condition) + ")";
        }
        std::string operator()(const stmt::Exit&) { return "Exit"; }
        std::string operator()(const stmt::Continue&) { return "Continue"; }
        std::string operator()(const stmt::Return& n) {
            return n.value ? "Return(" + dump(*n.value) + ")" : "Return";
        }
        // Prefixed CallS so that a call statement and a call expression with the same arguments
        // give different text.
        std::string operator()(const stmt::Call& n) {
            return "CallS(" + n.name + "; " + args(n.args) + ")";
        }
        std::string operator()(const stmt::Empty&) { return "Empty"; }
    };
    return std::visit(V{}, s.node);
}

// Statements are joined by "; ", and an empty list gives an empty string.
std::string dump(const StatementList& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += "; ";
        out += dump(list[i]);
    }
    return out;
}

std::string dump(const TypeSpec& t) {
    struct V {
        std::string operator()(const type_spec::Named& n) { return n.name; }
        std::string operator()(const type_spec::Array& n) {
            return "ARRAY[" + ranges(n.dimensions) + "] OF " + dump(*n.element);
        }
        std::string operator()(const type_spec::String& n) {
            // When no length is given the bare keyword prints, so STRING[20] gives "STRING[20]"
            // and STRING gives "STRING".
            return n.length ? "STRING[" + std::to_string(*n.length) + "]" : "STRING";
        }
        std::string operator()(const type_spec::WString& n) {
            return n.length ? "WSTRING[" + std::to_string(*n.length) + "]" : "WSTRING";
        }
        std::string operator()(const type_spec::Subrange& n) {
            return n.base + "(" + dump(n.low) + ".." + dump(n.high) + ")";
        }
    };
    return std::visit(V{}, t.node);
}

// Prints the name, then " AT " and the stored address text if there is one, then ":" and the type,
// then ":=" and the initial value if there is one, so i : INT gives "i:INT".
std::string dump(const VarDecl& d) {
    std::string out = d.name;
    if (d.address) out += " AT " + *d.address;
    out += ":" + dump(d.type);
    if (d.initial_value) out += ":=" + dump(*d.initial_value);
    return out;
}

// kKinds is indexed by the kind's integer value, so it needs the order PROGRAM, FUNCTION,
// FUNCTION_BLOCK. Each variable block starts a new line with its qualifiers and then its
// declarations in braces, and each body statement also gets its own line.
std::string dump(const Pou& pou) {
    static const char* kKinds[] = {"PROGRAM", "FUNCTION", "FUNCTION_BLOCK"};
    std::string out = std::string(kKinds[static_cast<int>(pou.kind)]) + " " + pou.name;
    if (pou.return_type) out += " : " + dump(*pou.return_type);
    for (const auto& b : pou.var_blocks) {
        out += "\n";
        out += var_block_name(b.kind);
        if (b.constant) out += " CONSTANT";
        if (b.retain == RetainKind::Retain) out += " RETAIN";
        if (b.retain == RetainKind::NonRetain) out += " NON_RETAIN";
        out += " {";
        for (std::size_t i = 0; i < b.declarations.size(); ++i) {
            if (i) out += "; ";
            out += dump(b.declarations[i]);
        }
        out += "}";
    }
    for (const auto& s : pou.body) out += "\n" + dump(s);
    return out;
}

// Prints the type name, ": ", and the kind's text, so an enum with one explicit value reads like
// "Mode: Enum(Idle, Running:=Int(5), Fault)".
std::string dump(const TypeDecl& d) {
    struct V {
        std::string operator()(const type_decl::Alias& n) { return "Alias " + dump(n.target); }
        std::string operator()(const type_decl::Struct& n) {
            std::string out = "Struct{";
            for (std::size_t i = 0; i < n.fields.size(); ++i) {
                if (i) out += "; ";
                out += dump(n.fields[i]);
            }
            return out + "}";
        }
        std::string operator()(const type_decl::Enum& n) {
            std::string out = "Enum(";
            for (std::size_t i = 0; i < n.values.size(); ++i) {
                if (i) out += ", ";
                out += n.values[i].name;
                if (n.values[i].value) out += ":=" + dump(*n.values[i].value);
            }
            return out + ")";
        }
        std::string operator()(const type_decl::Subrange& n) {
            return "Subrange " + n.base + "(" + dump(n.low) + ".." + dump(n.high) + ")";
        }
        std::string operator()(const type_decl::Array& n) {
            return "Array[" + ranges(n.dimensions) + "] OF " + dump(n.element);
        }
    };
    return d.name + ": " + std::visit(V{}, d.kind);
}

}  // namespace brannox::frontend::testing
