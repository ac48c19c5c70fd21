#pragma once

// Compact text rendering of syntax trees for tests: Add(Id(a), Int(1)), If(...), ...

#include <string>

#include "brannox/frontend/ast.hpp"

namespace brannox::frontend::testing {

std::string dump(const Expression& e);
std::string dump(const Statement& s);
std::string dump(const StatementList& list);
std::string dump(const TypeSpec& t);
std::string dump(const VarDecl& d);
std::string dump(const Pou& pou);
std::string dump(const TypeDecl& d);

}  // namespace brannox::frontend::testing
