#pragma once
// Helpers of the tests that run programs compiled from Structured Text.

#include <gtest/gtest.h>

#include <string>

#include "brannox/stc/compiler.hpp"

namespace brannox::rt::testing {

// The compiled program, or an empty one after a test failure that lists the errors.
inline stc::CompiledProgram compile_or_fail(const std::string& source) {
    auto result = stc::compile(source);
    std::string text;
    for (const auto& d : result.diagnostics)
        if (d.is_error()) text += d.message + " (line " + std::to_string(d.line) + ")\n";
    EXPECT_TRUE(result.module) << text << source;
    return result.module ? std::move(*result.module) : stc::CompiledProgram{};
}

}  // namespace brannox::rt::testing
