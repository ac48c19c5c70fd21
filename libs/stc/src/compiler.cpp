// Compile entry points: TYPE blocks, parsing, analysis, code generation and linking.

#include "brannox/stc/compiler.hpp"

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "brannox/frontend/analysis/symbol_table.hpp"
#include "brannox/frontend/parser.hpp"
#include "brannox/stc/codegen.hpp"

namespace brannox::stc {

namespace fe = brannox::frontend;

// ---------------------------------------------------------------------------------------------
// TYPE blocks

namespace {

// Decodes one UTF-8 character at i; returns its code point and length (1 for invalid bytes).
char32_t decode_at(std::string_view t, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(t[i]);
    len = 1;
    if (b < 0x80) return b;
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > t.size()) return 0xFFFD;
    char32_t cp = b & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(t[i + k]);
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}

bool is_word_char(char32_t c);

// The code point of the character that ends just before i.
char32_t char_before(std::string_view t, std::size_t i) {
    std::size_t s = i;
    while (s > 0) {
        --s;
        if ((static_cast<unsigned char>(t[s]) & 0xC0) != 0x80) break;
    }
    std::size_t len = 0;
    return decode_at(t, s, len);
}

bool keyword_at(std::string_view t, std::size_t i, std::string_view word) {
    if (i + word.size() > t.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        char c = t[i + k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[k]) return false;
    }
    if (i > 0 && is_word_char(char_before(t, i))) return false;
    if (i + word.size() < t.size()) {
        std::size_t len = 0;
        if (is_word_char(decode_at(t, i + word.size(), len))) return false;
    }
    return true;
}

// Where the comment or string literal that starts at i ends (exclusive), or i when none starts.
std::size_t skip_comment_or_string(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    char c = t[i];
    char next = i + 1 < n ? t[i + 1] : '\0';
    if (c == '/' && next == '/') {
        std::size_t e = t.find('\n', i);
        return e == std::string_view::npos ? n : e;
    }
    if (c == '/' && next == '*') {
        std::size_t e = t.find("*/", i + 2);
        return e == std::string_view::npos ? n : e + 2;
    }
    if (c == '(' && next == '*') {
        std::size_t depth = 1, j = i + 2;
        while (j < n && depth > 0) {
            if (t[j] == '(' && j + 1 < n && t[j + 1] == '*') {
                ++depth;
                j += 2;
            } else if (t[j] == '*' && j + 1 < n && t[j + 1] == ')') {
                --depth;
                j += 2;
            } else {
                ++j;
            }
        }
        return j;
    }
    if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        while (j < n) {
            if (t[j] == c) {
                if (j + 1 < n && t[j + 1] == c) {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            j += t[j] == '$' ? 2 : 1;
        }
        return n;
    }
    return i;
}

}  // namespace

}  // namespace brannox::stc

#include <unicode/uchar.h>

namespace brannox::stc {
namespace {
bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    UChar32 u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_isdigit(u) ||
           u_charType(u) == U_LETTER_NUMBER || u_charType(u) == U_OTHER_NUMBER;
}
}  // namespace

namespace {
// Characters that can begin a comment, a string literal or the word TYPE.
constexpr auto kStarts = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'/', '(', '\'', '"', 'T', 't'}) t[c] = true;
    return t;
}();
}  // namespace

namespace {
// Whether the word TYPE (any case) occurs anywhere, comments and strings included. Most sources
// have none, and 'y' is rare enough that looking for it first is quick.
bool may_hold_type_keyword(std::string_view text) {
    if (text.size() < 4) return false;
    const char* const first = text.data() + 1;
    const char* const last = text.data() + text.size() - 2;  // 'y' is never among the last two
    auto find = [&](const char* from, char c) {
        return from < last ? static_cast<const char*>(std::memchr(from, c, last - from)) : nullptr;
    };
    const char* lower = find(first, 'y');
    const char* upper = find(first, 'Y');
    while (lower || upper) {
        const char* at = !upper ? lower : !lower ? upper : std::min(lower, upper);
        if ((at[-1] | 0x20) == 't' && (at[1] | 0x20) == 'p' && (at[2] | 0x20) == 'e') return true;
        if (at == lower)
            lower = find(at + 1, 'y');
        else
            upper = find(at + 1, 'Y');
    }
    return false;
}
}  // namespace

namespace {
// Blanks the TYPE blocks of `text` in `out`, a copy of it.
void blank_type_blocks(std::string_view text, std::string& out) {
    const std::size_t n = text.size();
    bool in_block = false;
    std::size_t i = 0;
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < n) {
        // Only a few characters can start anything of interest.
        if (!in_block) {
            while (i < n && !kStarts[static_cast<unsigned char>(text[i])]) ++i;
            if (i == n) break;
        } else if (!kStarts[static_cast<unsigned char>(text[i])] && text[i] != 'E' &&
                   text[i] != 'e') {
            if (text[i] != '\n') out[i] = ' ';
            ++i;
            continue;
        }
        std::size_t skip = skip_comment_or_string(text, i);
        if (skip != i) {
            if (in_block) blank(i, skip);
            i = skip;
            continue;
        }
        if (!in_block && keyword_at(text, i, "TYPE")) {
            in_block = true;
            blank(i, i + 4);
            i += 4;
            continue;
        }
        if (in_block && keyword_at(text, i, "END_TYPE")) {
            in_block = false;
            blank(i, i + 8);
            i += 8;
            continue;
        }
        if (in_block) blank(i, i + 1);
        ++i;
    }
}
}  // namespace

std::string strip_type_blocks(std::string_view text) {
    std::string out(text);
    if (!may_hold_type_keyword(text)) return out;
    blank_type_blocks(text, out);
    return out;
}

namespace {

// The text the POU parser reads: `text` itself when no TYPE block can occur, which spares a copy
// of the whole source, else the copy with its TYPE blocks blanked, kept in `storage`.
std::string_view without_type_blocks(std::string_view text, std::string& storage) {
    if (!may_hold_type_keyword(text)) return text;
    storage = strip_type_blocks(text);
    return storage;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Diagnostics

namespace {

Diagnostic at_span(const TextPositions& pos, std::size_t start, std::size_t end) {
    Diagnostic d;
    auto a = pos.at(start), b = pos.at(end);
    d.line = a.line;
    d.col = a.col;
    d.end_line = b.line;
    d.end_col = b.col;
    return d;
}

Diagnostic parse_error_diagnostic(const fe::ParseError& e, const TextPositions& pos,
                                  const std::string* file_name) {
    Diagnostic d = at_span(pos, e.span.start, e.span.end);
    d.severity = "error";
    d.message = file_name ? *file_name + ": " + fe::to_string(e) : fe::to_string(e);
    d.source = "parser";
    return d;
}

void append_analysis(std::vector<Diagnostic>& out, const std::vector<fe::AnalysisDiagnostic>& found,
                     const TextPositions& pos, const std::string& source) {
    // A program can have a warning for each of many thousand declarations: one block for them
    // all rather than a copy at every doubling.
    out.reserve(out.size() + found.size());
    for (const fe::AnalysisDiagnostic& a : found) {
        // These kinds never reach the user; knowing it from the kind saves formatting them.
        if (std::holds_alternative<fe::diag::UnusedVariable>(a.kind) ||
            std::holds_alternative<fe::diag::TypeMismatch>(a.kind))
            continue;
        std::string message = fe::to_string(a);
        if (message.find("unused variable") != std::string::npos ||
            message.find("type mismatch") != std::string::npos)
            continue;
        Diagnostic d = at_span(pos, a.span.start, a.span.end);
        d.severity = std::string(fe::to_string(a.severity));
        d.message = std::move(message);
        d.source = source;
        out.push_back(std::move(d));
    }
}

bool any_error(const std::vector<Diagnostic>& ds) {
    return std::any_of(ds.begin(), ds.end(), [](const Diagnostic& d) { return d.is_error(); });
}

// The parser's limits with what is left of the syntax-tree budget of this compilation, whose
// trees so far took the tree memory this thread has gained since `start`.
// `charged` is what the streamed statements of earlier sources count.
fe::ParserLimits remaining_limits(std::int64_t start, std::uint64_t charged = 0) {
    fe::ParserLimits limits;
    const std::int64_t used = fe::tree_memory::thread_net_bytes() - start;
    if (used > 0) charged += static_cast<std::uint64_t>(used);
    limits.max_tree_bytes -= std::min<std::uint64_t>(limits.max_tree_bytes, charged);
    return limits;
}

std::vector<fe::TypeDecl> opening_type_block(std::string_view text, std::int64_t start) {
    auto r = fe::parse_type_declarations(text, remaining_limits(start));
    if (!r.ok()) return {};
    return std::move(r).value();
}

// Diagnostics listed per source; a source with more lists these and the count of the rest.
constexpr std::size_t kMaxAnalysisDiagnostics = 1000;

fe::AnalysisContext analysis_context(const std::vector<fe::TypeDecl>& decls) {
    fe::AnalysisContext ctx;
    ctx.max_diagnostics = kMaxAnalysisDiagnostics;
    ctx.omit_unused_and_mismatch = true;
    ctx.enum_values = fe::enum_value_types(decls);
    for (const fe::TypeDecl& d : decls) {
        if (std::holds_alternative<fe::type_decl::Enum>(d.kind))
            ctx.enum_types.insert(fe::upper_type_name(d.name));
        if (const auto* s = std::get_if<fe::type_decl::Struct>(&d.kind)) {
            auto& fields = ctx.struct_fields[fe::upper_type_name(d.name)];
            for (const fe::VarDecl& f : s->fields)
                fields.emplace(fe::upper_type_name(f.name), fe::type_of_spec(f.type));
        }
    }
    return ctx;
}

std::uint64_t declaration_count(const fe::Pou& pou) {
    std::uint64_t n = 0;
    for (const fe::VarBlock& b : pou.var_blocks) n += b.declarations.size();
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

namespace {

// Sources from this size on leave enough freed heap behind to be worth giving back.
constexpr std::size_t kTrimAfterBytes = std::size_t{256} << 10;

// Runs `work` to completion on a new thread with a stack of kCompileStackSize and passes on what
// it throws. Should no thread be available, it runs on the caller's own stack. `source_bytes`
// is the size of the text compiled.
CompileResult on_compile_stack(const std::function<CompileResult()>& work,
                               std::size_t source_bytes) {
    struct Job {
        const std::function<CompileResult()>& work;
        CompileResult result;
        std::exception_ptr error;
    } job{work, {}, {}};
    auto run = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            j->result = j->work();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return work();
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, kCompileStackSize) == 0 &&
                         pthread_create(&thread, &attr, run, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return work();
    pthread_join(thread, nullptr);
#if defined(__GLIBC__)
    // The compile thread's heap keeps what the compile freed (trees, tables, indexes) as pages
    // that the caller's own heap cannot reuse: give them back before the caller builds on the
    // result.
    if (source_bytes >= kTrimAfterBytes) malloc_trim(0);
#else
    (void)source_bytes;
#endif
    if (job.error) std::rethrow_exception(job.error);
    return std::move(job.result);
}

CompileResult compile_here(std::string_view source);
// Which source each diagnostic belongs to, handed to the caller when the compile ends.
struct DiagnosticOwners {
    std::vector<std::size_t> owners;
    std::vector<std::size_t>* out;
    ~DiagnosticOwners() {
        if (out) *out = std::move(owners);
    }
};

// The TYPE blocks that open the sources, in order.
std::vector<fe::TypeDecl> opening_type_blocks(const std::vector<SourceFile>& sources,
                                              std::int64_t start) {
    std::vector<fe::TypeDecl> types;
    for (const SourceFile& s : sources)
        for (fe::TypeDecl& d : opening_type_block(s.content, start)) types.push_back(std::move(d));
    return types;
}

CompileResult compile_multi_here(const std::vector<SourceFile>& sources,
                                 std::vector<std::size_t>* diagnostic_sources);

std::size_t total_bytes(const std::vector<SourceFile>& sources) {
    std::size_t n = 0;
    for (const SourceFile& s : sources) n += s.content.size();
    return n;
}

}  // namespace

CompileResult compile(std::string_view source) {
    return on_compile_stack([&] { return compile_here(source); }, source.size());
}

CompileResult compile_multi(const std::vector<SourceFile>& sources,
                            std::vector<std::size_t>* diagnostic_sources) {
    return on_compile_stack([&] { return compile_multi_here(sources, diagnostic_sources); },
                            total_bytes(sources));
}

namespace {

// One source parsed, checked and compiled a statement at a time: each statement of the body is
// dropped once it has been checked and its code made, so the tree of a whole body never exists.
// The result is the one the three passes over the whole tree give: the code is made only while no
// error is known, and is of use only when none turns up, which is also when the passes would
// have made it.
struct StreamedSource {
    std::optional<fe::ParseError> parse_error;
    std::string pou_name;
    std::uint64_t declarations = 0;
    std::vector<fe::AnalysisDiagnostic> analysis;
    // Made when asked for and no error was found in the source.
    std::optional<Result<GeneratedUnit, std::vector<Diagnostic>>> unit;
    std::uint64_t streamed_bytes = 0;
};

StreamedSource stream_source(std::string_view content, std::string_view parse_text,
                             const TextPositions& pos, const fe::ParserLimits& limits,
                             const fe::AnalysisContext& context,
                             const std::vector<fe::TypeDecl>& types, bool generate) {
    StreamedSource out;
    auto parser = fe::Parser::create(parse_text, limits);
    if (!parser.ok()) {
        out.parse_error = parser.error();
        return out;
    }
    fe::Parser& p = parser.value();
    auto head = p.begin_pou();
    if (!head.ok()) {
        out.parse_error = head.error();
        return out;
    }
    fe::Pou& pou = head.value();
    fe::PouAnalysis analysis(pou, context);
    std::optional<CodeGenerator> gen;
    auto generating = [&] {
        if (!generate || analysis.found_error()) return false;
        if (!gen) {
            gen.emplace();
            gen->register_type_declarations(types);
            gen->begin_program(pou, content, &pos);
        }
        return true;
    };
    // Statements are read, checked and compiled a few at a time: each of the three then runs
    // with its own code and data warm in the caches. The parser's budget leaves the held
    // statements out, as it would had each been dropped at once.
    constexpr std::size_t kBatch = 32;
    std::array<fe::Statement, kBatch> batch;
    for (bool end = false; !end;) {
        std::size_t count = 0;
        std::int64_t held = 0;
        while (count < kBatch) {
            const std::int64_t before = fe::tree_memory::thread_net_bytes();
            auto more = p.next_body_statement(pou, batch[count]);
            if (!more.ok()) {
                out.parse_error = more.error();
                return out;
            }
            if (!more.value()) {
                end = true;
                break;
            }
            held += fe::tree_memory::thread_net_bytes() - before;
            p.set_held_bytes(held);
            ++count;
        }
        for (std::size_t k = 0; k < count; ++k) analysis.check(batch[k]);
        for (std::size_t k = 0; k < count; ++k)
            if (generating()) gen->generate_statement(batch[k]);
        for (std::size_t k = 0; k < count; ++k) {
            std::destroy_at(&batch[k]);
            std::construct_at(&batch[k]);
        }
        p.set_held_bytes(0);
    }
    // A second POU or stray text would otherwise be dropped without a word.
    if (p.current().kind != fe::TokenKind::Eof) {
        out.parse_error = fe::ParseError{fe::ParseErrorKind::of(fe::ParseErrorTag::TrailingText),
                                         p.current().span};
        return out;
    }
    out.streamed_bytes = p.streamed_bytes();
    out.pou_name = pou.name;
    out.declarations = declaration_count(pou);
    const bool clean = generating();
    out.analysis = analysis.finish();
    if (clean) out.unit = gen->finish_program();
    return out;
}

CompileResult compile_here(std::string_view source) {
    CompileResult result;
    TextPositions pos(source);
    const std::int64_t start = fe::tree_memory::thread_net_bytes();
    std::vector<fe::TypeDecl> types = opening_type_block(source, start);
    std::string stripped;
    StreamedSource s = stream_source(source, without_type_blocks(source, stripped), pos,
                                     remaining_limits(start), analysis_context(types), types, true);
    if (s.parse_error) {
        result.diagnostics.push_back(parse_error_diagnostic(*s.parse_error, pos, nullptr));
        return result;
    }
    result.variable_count = s.declarations;
    result.pou_count = 1;
    append_analysis(result.diagnostics, s.analysis, pos, "analysis");
    std::vector<fe::AnalysisDiagnostic>().swap(s.analysis);  // their texts exist now
    if (any_error(result.diagnostics) || !s.unit) return result;
    auto& unit = *s.unit;
    if (!unit.ok()) {
        for (Diagnostic& d : unit.error()) result.diagnostics.push_back(std::move(d));
        return result;
    }
    result.module = std::move(unit.value().program);
    result.success = !any_error(result.diagnostics);
    return result;
}

// Appends one generated unit to the linked program, moving its operands past what is there.
void append_unit(CompiledProgram& program, GeneratedUnit& unit, std::uint32_t (&instances)[3]) {
    const auto slots = static_cast<std::int32_t>(program.variable_slots.size());
    const auto names = static_cast<std::int32_t>(program.name_constants.size());
    const std::uint64_t base = program.instructions.size();
    for (Instruction ins : unit.program.instructions) {
        if (ins.operand) {
            switch (ins.opcode) {
                case Opcode::LoadVar:
                case Opcode::StoreVar:
                    ins.operand = *ins.operand + slots;
                    break;
                case Opcode::CallPou:
                case Opcode::PushString:
                case Opcode::PushEnum:
                    ins.operand = *ins.operand + names;
                    break;
                // Each unit's function-block instances get their own entries in the machine's
                // instance lists.
                case Opcode::TonCall:
                case Opcode::TofCall:
                case Opcode::TpCall:
                    ins.operand = *ins.operand + static_cast<std::int32_t>(instances[0]);
                    break;
                case Opcode::CtuCall:
                case Opcode::CtdCall:
                case Opcode::CtudCall:
                    ins.operand = *ins.operand + static_cast<std::int32_t>(instances[1]);
                    break;
                case Opcode::RTrigCall:
                case Opcode::FTrigCall:
                    ins.operand = *ins.operand + static_cast<std::int32_t>(instances[2]);
                    break;
                default:
                    break;
            }
        }
        program.instructions.push_back(ins);
    }
    for (VariableSlot& s : unit.program.variable_slots)
        program.variable_slots.push_back(std::move(s));
    for (std::string& n : unit.program.name_constants)
        program.name_constants.push_back(std::move(n));
    for (const LineMapEntry& e : unit.program.line_map)
        program.line_map.push_back({e.instruction + base, e.line});
    instances[0] += unit.timer_count;
    instances[1] += unit.counter_count;
    instances[2] += unit.edge_count;
}

CompileResult compile_multi_here(const std::vector<SourceFile>& sources,
                                 std::vector<std::size_t>* diagnostic_sources) {
    CompileResult result;
    DiagnosticOwners report{{}, diagnostic_sources};
    std::vector<std::size_t>& owners = report.owners;
    auto attribute = [&](std::size_t source) { owners.resize(result.diagnostics.size(), source); };
    // All sources share one syntax-tree budget: their trees are held together.
    const std::int64_t start = fe::tree_memory::thread_net_bytes();
    const std::vector<fe::TypeDecl> types = opening_type_blocks(sources, start);
    const fe::AnalysisContext context = analysis_context(types);
    std::vector<std::size_t> owners_of_compiled;

    std::vector<StreamedSource> compiled;
    std::uint64_t streamed = 0;
    for (const SourceFile& s : sources) {
        const auto index = static_cast<std::size_t>(&s - sources.data());
        TextPositions pos(s.content);
        std::string stripped;
        StreamedSource one = stream_source(s.content, without_type_blocks(s.content, stripped), pos,
                                           remaining_limits(start, streamed), context, types,
                                           !any_error(result.diagnostics));
        if (one.parse_error) {
            result.diagnostics.push_back(
                parse_error_diagnostic(*one.parse_error, pos, &s.file_name));
            attribute(index);
            continue;
        }
        streamed += one.streamed_bytes;
        append_analysis(result.diagnostics, one.analysis, pos, s.file_name + ":analysis");
        attribute(index);
        one.analysis.clear();
        compiled.push_back(std::move(one));
        owners_of_compiled.push_back(index);
    }
    result.pou_count = compiled.size();
    if (any_error(result.diagnostics) || compiled.empty()) return result;

    CompiledProgram program;
    program.name = compiled.front().pou_name;
    std::uint32_t instances[3] = {0, 0, 0};
    std::uint64_t generated_slots = 0;
    for (std::size_t k = 0; k < compiled.size(); ++k) {
        program.pou_table.push_back(PouEntry{compiled[k].pou_name, program.instructions.size()});
        auto& unit = *compiled[k].unit;
        if (!unit.ok()) {
            for (Diagnostic& d : unit.error()) result.diagnostics.push_back(std::move(d));
            attribute(owners_of_compiled[k]);
            continue;
        }
        generated_slots += unit.value().program.variable_slots.size();
        append_unit(program, unit.value(), instances);
        unit.value() = GeneratedUnit{};
    }
    if (any_error(result.diagnostics)) {
        result.variable_count = generated_slots;
        return result;
    }
    result.variable_count = program.variable_slots.size();
    result.module = std::move(program);
    result.success = true;
    return result;
}

// The same compilations in three passes over whole trees (parse, analysis, code generation): the
// reference the streamed ones are tested against.

CompileResult compile_here_in_passes(std::string_view source) {
    CompileResult result;
    TextPositions pos(source);
    const std::int64_t start = fe::tree_memory::thread_net_bytes();
    std::vector<fe::TypeDecl> types = opening_type_block(source, start);
    std::string stripped;
    auto parsed = fe::parse_pou(without_type_blocks(source, stripped), remaining_limits(start));
    if (!parsed.ok()) {
        result.diagnostics.push_back(parse_error_diagnostic(parsed.error(), pos, nullptr));
        return result;
    }
    const fe::Pou& pou = parsed.value();
    result.variable_count = declaration_count(pou);
    result.pou_count = 1;
    append_analysis(result.diagnostics, fe::analyze(pou, analysis_context(types)), pos, "analysis");
    if (any_error(result.diagnostics)) return result;

    CodeGenerator gen;
    gen.register_type_declarations(types);
    auto unit = gen.generate_program(pou, source, &pos);
    if (!unit.ok()) {
        for (Diagnostic& d : unit.error()) result.diagnostics.push_back(std::move(d));
        return result;
    }
    result.module = std::move(unit.value().program);
    result.success = !any_error(result.diagnostics);
    return result;
}

struct Retained {
    fe::Pou pou;
    const SourceFile* source;
    TextPositions positions;
};

CompileResult compile_multi_here_in_passes(const std::vector<SourceFile>& sources,
                                           std::vector<std::size_t>* diagnostic_sources) {
    CompileResult result;
    DiagnosticOwners report{{}, diagnostic_sources};
    std::vector<std::size_t>& owners = report.owners;
    auto attribute = [&](std::size_t source) { owners.resize(result.diagnostics.size(), source); };
    // All sources share one syntax-tree budget: their trees are held together.
    const std::int64_t start = fe::tree_memory::thread_net_bytes();
    const std::vector<fe::TypeDecl> types = opening_type_blocks(sources, start);
    const fe::AnalysisContext context = analysis_context(types);

    std::vector<Retained> retained;
    for (const SourceFile& s : sources) {
        TextPositions pos(s.content);
        std::string stripped;
        auto parsed =
            fe::parse_pou(without_type_blocks(s.content, stripped), remaining_limits(start));
        if (!parsed.ok()) {
            result.diagnostics.push_back(parse_error_diagnostic(parsed.error(), pos, &s.file_name));
            attribute(static_cast<std::size_t>(&s - sources.data()));
            continue;
        }
        append_analysis(result.diagnostics, fe::analyze(parsed.value(), context), pos,
                        s.file_name + ":analysis");
        attribute(static_cast<std::size_t>(&s - sources.data()));
        retained.push_back(Retained{std::move(parsed).value(), &s, std::move(pos)});
    }
    result.pou_count = retained.size();
    if (any_error(result.diagnostics) || retained.empty()) return result;

    CompiledProgram program;
    program.name = retained.front().pou.name;
    std::uint32_t instances[3] = {0, 0, 0};
    std::uint64_t generated_slots = 0;
    for (Retained& r : retained) {
        program.pou_table.push_back(PouEntry{r.pou.name, program.instructions.size()});
        CodeGenerator gen;
        gen.register_type_declarations(types);
        auto unit = gen.generate_program(r.pou, r.source->content, &r.positions);
        if (!unit.ok()) {
            for (Diagnostic& d : unit.error()) result.diagnostics.push_back(std::move(d));
            attribute(static_cast<std::size_t>(r.source - sources.data()));
            continue;
        }
        generated_slots += unit.value().program.variable_slots.size();
        append_unit(program, unit.value(), instances);
    }
    if (any_error(result.diagnostics)) {
        result.variable_count = generated_slots;
        return result;
    }
    result.variable_count = program.variable_slots.size();
    result.module = std::move(program);
    result.success = true;
    return result;
}

}  // namespace

CompileResult compile_in_passes(std::string_view source) {
    return on_compile_stack([&] { return compile_here_in_passes(source); }, source.size());
}

CompileResult compile_multi_in_passes(const std::vector<SourceFile>& sources,
                                      std::vector<std::size_t>* diagnostic_sources) {
    return on_compile_stack(
        [&] { return compile_multi_here_in_passes(sources, diagnostic_sources); },
        total_bytes(sources));
}

}  // namespace brannox::stc
