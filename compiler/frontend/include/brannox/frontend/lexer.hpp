#pragma once

#include <cstddef>
#include <string_view>

#include "brannox/frontend/token.hpp"

namespace brannox::frontend {

// Scans Structured Text on demand, one token per call. The source text must outlive the lexer
// and every token it returns (token payloads are views into it).
class Lexer {
  public:
    // A UTF-8 byte-order mark at the start of the text is skipped; offsets stay those of the
    // text as given.
    explicit Lexer(std::string_view source)
        : src_(source), pos_(source.starts_with("\xEF\xBB\xBF") ? 3 : 0) {}

    // Skips white space and comments and returns the next token with its span. At the end of the
    // text it returns Eof with span (length, length), on every further call too. Never fails:
    // unusable characters and unreadable numbers become Unknown tokens.
    Token next_token();
    // The same, reusing `token`'s storage.
    void next_token(Token& token);

    std::string_view source() const { return src_; }
    std::size_t position() const { return pos_; }

  private:
    // next_token for every token, without the shortcuts of the common ones.
    void next_token_full(Token& token);
    void skip_trivia();
    void scan_word(Token& token);
    void scan_number(Token& token);
    void scan_string(Token& token, char quote);
    void scan_symbol(Token& token);

    std::string_view src_;
    std::size_t pos_;
};

}  // namespace brannox::frontend
