#include "brannox/app/compile/compile_commands.hpp"

#include "brannox/stc/json.hpp"

#if BRANNOX_HAVE_COMPILER
#include "brannox/stc/compiler.hpp"
#endif

namespace brannox::app {

namespace {

#if BRANNOX_HAVE_COMPILER
stc::CompileResult real_compile(const std::string& source) { return stc::compile(source); }
stc::CompileResult real_compile_multi(const std::vector<SourcePair>& sources) {
    std::vector<stc::SourceFile> files;
    files.reserve(sources.size());
    for (const auto& [name, text] : sources) files.push_back({name, text});
    return stc::compile_multi(files);
}
#else
// Without the compiler library in the build every compilation reports that one diagnostic.
stc::CompileResult no_compiler(std::string source_label) {
    stc::CompileResult r;
    r.diagnostics.push_back({"error", "the Structured Text compiler is not part of this build", 1,
                             1, 1, 1, std::move(source_label)});
    return r;
}
stc::CompileResult real_compile(const std::string&) { return no_compiler("parser"); }
stc::CompileResult real_compile_multi(const std::vector<SourcePair>&) {
    return no_compiler("parser");
}
#endif

}  // namespace

CompilerEntry& compiler_entry() {
    static CompilerEntry entry{real_compile, real_compile_multi};
    return entry;
}

stc::CompiledProgram clone_compiled_program(const stc::CompiledProgram& program) {
    return stc::CompiledProgram(program);  // every member is an owning value: a full deep copy
}

namespace commands {

Task<CommandReply> compile_source(CommandContext& ctx) {
    BRANNOX_ARG(source, ctx.args.required<std::string>("source"));
    BRANNOX_ARG(file_name, ctx.args.required<std::string>("fileName"));
    BRANNOX_ARG(extra, ctx.args.optional<std::vector<SourcePair>>("extraSources"));
    // Live lint: compile and answer, but leave the compile state alone.
    BRANNOX_ARG(check_only, ctx.args.optional<bool>("checkOnly"));

    stc::CompileResult result;
    if (!extra) {
        result = compiler_entry().compile(source);
    } else {
        std::vector<SourcePair> sources;
        sources.reserve(extra->size() + 1);
        sources.emplace_back(std::move(file_name), std::move(source));
        for (auto& pair : *extra) sources.push_back(std::move(pair));
        result = compiler_entry().compile_multi(sources);
    }

    if (!check_only.value_or(false)) {
        auto diagnostics = result.diagnostics;
        auto state = co_await ctx.state.compile_state->lock();
        state->diagnostics = std::move(diagnostics);
        if (result.module) state->program = clone_compiled_program(*result.module);
    } else {
        // The editor's lint shows diagnostics only; the program (easily hundreds of megabytes as
        // text for a large source) is no part of its answer.
        result.module.reset();
    }
    co_return stc::serialize_compile_result(std::move(result));
}

Task<CommandReply> get_diagnostics(CommandContext& ctx) {
    std::vector<stc::Diagnostic> copy;
    {
        auto state = co_await ctx.state.compile_state->lock();
        copy = state->diagnostics;
    }
    std::string out;
    stc::append_diagnostics_json(out, copy);
    co_return out;
}

}  // namespace commands

}  // namespace brannox::app
