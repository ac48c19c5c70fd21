#pragma once
// compile_source and get_diagnostics, and the compiler entry points they call.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/app/dispatcher.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::app {

using SourcePair = std::pair<std::string, std::string>;  // file name, source text

// The compiler's two entry points. The real compiler is installed when its library is part of
// the build; tests may put their own in place.
struct CompilerEntry {
    stc::CompileResult (*compile)(const std::string& source);
    stc::CompileResult (*compile_multi)(const std::vector<SourcePair>& sources);
};
CompilerEntry& compiler_entry();

// A deep copy: the program kept in the compile state is never shared.
stc::CompiledProgram clone_compiled_program(const stc::CompiledProgram& program);

namespace commands {
Task<CommandReply> compile_source(CommandContext& ctx);
Task<CommandReply> get_diagnostics(CommandContext& ctx);
}  // namespace commands

}  // namespace brannox::app
