// libFuzzer target: any byte string goes through the lexer and both parser entry points. Beyond
// "no crash, no hang, no sanitizer report" it checks that every token lies inside the input and
// that the lexer makes progress.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brannox/frontend/lexer.hpp"
#include "brannox/frontend/parser.hpp"

namespace bf = brannox::frontend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bf::Lexer lexer(text);
    std::size_t last_end = 0;
    for (;;) {
        const bf::Token t = lexer.next_token();
        if (t.span.start < last_end || t.span.end < t.span.start || t.span.end > size) std::abort();
        if (t.kind == bf::TokenKind::Eof) {
            if (t.span.start != size) std::abort();
            break;
        }
        if (t.span.end == t.span.start) std::abort();  // no progress
        last_end = t.span.end;
    }

    auto pou = bf::parse_pou(text);
    if (!pou && pou.error().span.end > size) std::abort();
    auto types = bf::parse_type_declarations(text);
    if (!types && types.error().span.end > size) std::abort();
    return 0;
}
