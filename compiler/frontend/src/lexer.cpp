#include "brannox/frontend/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "unicode.hpp"

namespace brannox::frontend {

namespace {

constexpr bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_word(unsigned char c) {
    return is_ascii_letter(c) || is_digit(c) || c == '_';
}
constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// A fixed spelling and the token kind it stands for (keywords, operators, punctuation).
struct Spelling {
    std::string_view text;
    TokenKind kind;
};

// Two-character operators first: the longer form wins.
constexpr std::array<Spelling, 7> kPairs = {{
    {"**", TokenKind::Power},
    {"=>", TokenKind::OutputAssign},
    {"<=", TokenKind::Le},
    {"<>", TokenKind::Ne},
    {">=", TokenKind::Ge},
    {":=", TokenKind::Assign},
    {"..", TokenKind::DotDot},
}};

constexpr std::array<Spelling, 17> kSingles = {{
    {"+", TokenKind::Plus},
    {"-", TokenKind::Minus},
    {"*", TokenKind::Star},
    {"/", TokenKind::Slash},
    {"=", TokenKind::Eq},
    {"<", TokenKind::Lt},
    {">", TokenKind::Gt},
    {"&", TokenKind::And},
    {"(", TokenKind::LParen},
    {")", TokenKind::RParen},
    {"[", TokenKind::LBracket},
    {"]", TokenKind::RBracket},
    {",", TokenKind::Comma},
    {";", TokenKind::Semicolon},
    {":", TokenKind::Colon},
    {".", TokenKind::Dot},
    {"#", TokenKind::Hash},
}};

// Classes of the bytes, looked up once per byte in the hot loops.
enum : std::uint8_t {
    kWordStart = 1,  // ASCII letter or '_'
    kDigit = 2,
    kBlank = 4,           // ASCII white space: ' ' and 0x09 to 0x0D
    kTriviaStart = 8,     // may start a comment or non-ASCII white space: '/', '(', 0x80 and up
    kWordEndSlow = 16,    // after an ASCII word, needs the full scan: '#', 0x80 and up
    kNumberEndSlow = 32,  // after decimal digits, needs the full scan: word bytes, '#', 0x80 up
    kSymbolStart = 64,    // an operator or punctuation of the symbol table
};

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        if (is_ascii_letter(u) || u == '_') table[u] |= kWordStart;
        if (is_digit(u)) table[u] |= kDigit;
        if (u == ' ' || (u >= 0x09 && u <= 0x0D)) table[u] |= kBlank;
        if (u == '/' || u == '(' || u >= 0x80) table[u] |= kTriviaStart;
        if (u == '#' || u >= 0x80) table[u] |= kWordEndSlow;
        if (is_ascii_word(u) || u == '#' || u >= 0x80) table[u] |= kNumberEndSlow;
    }
    for (const Spelling& sym : kSingles)
        table[static_cast<unsigned char>(sym.text[0])] |= kSymbolStart;
    return table;
}();

constexpr std::array<Spelling, 53> kKeywords = {{
    {"PROGRAM", TokenKind::Program},
    {"END_PROGRAM", TokenKind::EndProgram},
    {"FUNCTION", TokenKind::Function},
    {"END_FUNCTION", TokenKind::EndFunction},
    {"FUNCTION_BLOCK", TokenKind::FunctionBlock},
    {"END_FUNCTION_BLOCK", TokenKind::EndFunctionBlock},
    {"VAR", TokenKind::Var},
    {"VAR_INPUT", TokenKind::VarInput},
    {"VAR_OUTPUT", TokenKind::VarOutput},
    {"VAR_IN_OUT", TokenKind::VarInOut},
    {"VAR_TEMP", TokenKind::VarTemp},
    {"VAR_GLOBAL", TokenKind::VarGlobal},
    {"VAR_EXTERNAL", TokenKind::VarExternal},
    {"END_VAR", TokenKind::EndVar},
    {"CONSTANT", TokenKind::Constant},
    {"RETAIN", TokenKind::Retain},
    {"NON_RETAIN", TokenKind::NonRetain},
    {"AT", TokenKind::At},
    {"TYPE", TokenKind::Type},
    {"END_TYPE", TokenKind::EndType},
    {"STRUCT", TokenKind::Struct},
    {"END_STRUCT", TokenKind::EndStruct},
    {"ARRAY", TokenKind::Array},
    {"OF", TokenKind::Of},
    {"STRING", TokenKind::String_},
    {"WSTRING", TokenKind::WString},
    {"IF", TokenKind::If},
    {"THEN", TokenKind::Then},
    {"ELSIF", TokenKind::Elsif},
    {"ELSE", TokenKind::Else},
    {"END_IF", TokenKind::EndIf},
    {"CASE", TokenKind::Case},
    {"END_CASE", TokenKind::EndCase},
    {"FOR", TokenKind::For},
    {"TO", TokenKind::To},
    {"BY", TokenKind::By},
    {"DO", TokenKind::Do},
    {"END_FOR", TokenKind::EndFor},
    {"WHILE", TokenKind::While},
    {"END_WHILE", TokenKind::EndWhile},
    {"REPEAT", TokenKind::Repeat},
    {"UNTIL", TokenKind::Until},
    {"END_REPEAT", TokenKind::EndRepeat},
    {"EXIT", TokenKind::Exit},
    {"RETURN", TokenKind::Return},
    {"CONTINUE", TokenKind::Continue},
    {"TRUE", TokenKind::True},
    {"FALSE", TokenKind::False},
    {"MOD", TokenKind::Mod},
    {"AND", TokenKind::And},
    {"OR", TokenKind::Or},
    {"XOR", TokenKind::Xor},
    {"NOT", TokenKind::Not},
}};

constexpr std::size_t kMaxKeywordLength = 18;  // END_FUNCTION_BLOCK

// Open-addressing table over the upper-cased keyword text; a lookup hashes the word once and
// compares at most a few candidates, without allocating.
constexpr std::size_t kTableSize = 256;

constexpr std::uint32_t keyword_hash(std::string_view upper) {
    std::uint32_t h = 2166136261u;
    for (char c : upper) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

struct KeywordTable {
    std::array<std::int16_t, kTableSize> slots{};
    // By length, the first letters of the keywords of that length (bit 0 for A): most names
    // are told apart from every keyword by these two alone, before any hashing.
    std::array<std::uint32_t, kMaxKeywordLength + 1> first_letters{};

    constexpr KeywordTable() {
        for (auto& s : slots) s = -1;
        for (std::size_t i = 0; i < kKeywords.size(); ++i) {
            std::size_t h = keyword_hash(kKeywords[i].text) % kTableSize;
            while (slots[h] >= 0) h = (h + 1) % kTableSize;
            slots[h] = static_cast<std::int16_t>(i);
            const std::string_view text = kKeywords[i].text;
            first_letters[text.size()] |= std::uint32_t{1} << (text[0] - 'A');
        }
    }

    // Whether some keyword has the length of the ASCII word and its first letter.
    constexpr bool may_hold(std::string_view word) const {
        const auto letter =
            static_cast<unsigned>((static_cast<unsigned char>(word[0]) | 0x20) - 'a');
        return letter < 26 && (first_letters[word.size()] >> letter & 1u) != 0;
    }

    // `upper` must already be upper-cased.
    constexpr bool find(std::string_view upper, TokenKind& kind) const {
        std::size_t h = keyword_hash(upper) % kTableSize;
        while (slots[h] >= 0) {
            const Spelling& k = kKeywords[static_cast<std::size_t>(slots[h])];
            if (k.text == upper) {
                kind = k.kind;
                return true;
            }
            h = (h + 1) % kTableSize;
        }
        return false;
    }
};

constexpr KeywordTable kKeywordTable{};

// `word` holds ASCII letters and '_' only. It is hashed and compared upper-cased byte by byte,
// without a copy or a call.
inline bool lookup_keyword_ascii(std::string_view word, TokenKind& kind) {
    const std::size_t len = word.size();
    if (len < 2 || len > kMaxKeywordLength) return false;
    if (!kKeywordTable.may_hold(word)) return false;
    std::uint32_t h = 2166136261u;
    for (char c : word) h = (h ^ static_cast<unsigned char>(ascii_upper(c))) * 16777619u;
    for (std::size_t slot = h % kTableSize; kKeywordTable.slots[slot] >= 0;
         slot = (slot + 1) % kTableSize) {
        const Spelling& k = kKeywords[static_cast<std::size_t>(kKeywordTable.slots[slot])];
        if (k.text.size() != len) continue;
        std::size_t i = 0;
        while (i < len && ascii_upper(word[i]) == k.text[i]) ++i;
        if (i == len) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

// Typed-literal prefixes (upper-cased, without the "#").
TokenKind typed_literal_kind(std::string_view word, bool& matched) {
    char buf[16];
    matched = false;
    if (word.empty() || word.size() > sizeof buf) return TokenKind::Unknown;
    for (std::size_t i = 0; i < word.size(); ++i) buf[i] = ascii_upper(word[i]);
    std::string_view up(buf, word.size());
    matched = true;
    if (up == "TIME" || up == "T") return TokenKind::TimeLiteral;
    if (up == "DATE" || up == "D") return TokenKind::DateLiteral;
    if (up == "TIME_OF_DAY" || up == "TOD") return TokenKind::TodLiteral;
    if (up == "DATE_AND_TIME" || up == "DT") return TokenKind::DateTimeLiteral;
    matched = false;
    return TokenKind::Unknown;
}

// Per first character: its one-character kind and up to two two-character forms.
struct SymbolTable {
    struct Entry {
        TokenKind single = TokenKind::Unknown;
        char second[2] = {'\0', '\0'};
        TokenKind pair[2] = {TokenKind::Unknown, TokenKind::Unknown};
    };
    std::array<Entry, 128> entries{};

    // The kind of the operator or punctuation `c` followed by `next`, and its length (1 or 2).
    constexpr TokenKind kind_of(char c, char next, std::size_t& length) const {
        const Entry& e = entries[static_cast<unsigned char>(c) & 0x7F];
        if (next != '\0' && (next == e.second[0] || next == e.second[1])) {
            length = 2;
            return e.pair[next == e.second[0] ? 0 : 1];
        }
        length = 1;
        return e.single;
    }

    constexpr SymbolTable() {
        for (const auto& sym : kSingles)
            entries[static_cast<unsigned char>(sym.text[0])].single = sym.kind;
        for (const auto& sym : kPairs) {
            Entry& e = entries[static_cast<unsigned char>(sym.text[0])];
            const int slot = e.second[0] == '\0' ? 0 : 1;
            e.second[slot] = sym.text[1];
            e.pair[slot] = sym.kind;
        }
    }
};

constexpr SymbolTable kSymbols{};

}  // namespace

void Lexer::skip_trivia() {
    const char* s = src_.data();
    const std::size_t n = src_.size();
    std::size_t p = pos_;
    while (p < n) {
        const auto c = static_cast<unsigned char>(s[p]);
        if (kByteClass[c] & kBlank) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const auto d = unicode::decode(src_, p);
            if (d.length != 0 && unicode::is_white_space(d.cp)) {
                p += d.length;
                continue;
            }
            break;
        }
        if ((c == '/' || c == '(') && p + 1 < n) {
            const char c2 = s[p + 1];
            if (c == '/' && c2 == '/') {
                const void* nl = std::memchr(s + p + 2, '\n', n - p - 2);
                p = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s) : n;
                continue;
            }
            if (c == '/' && c2 == '*') {
                std::size_t q = p + 2;
                p = n;
                while (q < n) {
                    const void* star = std::memchr(s + q, '*', n - q);
                    if (!star) break;
                    q = static_cast<std::size_t>(static_cast<const char*>(star) - s);
                    if (q + 1 < n && s[q + 1] == '/') {
                        p = q + 2;
                        break;
                    }
                    ++q;
                }
                continue;
            }
            if (c == '(' && c2 == '*') {
                // Nesting comment. Every "(*" and "*)" holds a '*', so the scan jumps from star
                // to star; position q-1 is a fresh position (not the second half of a pair)
                // whenever it is not before the scan position.
                std::size_t depth = 1;
                std::size_t q = p + 2;
                while (depth > 0 && q < n) {
                    const void* star = std::memchr(s + q, '*', n - q);
                    if (!star) {
                        q = n;
                        break;
                    }
                    const auto at = static_cast<std::size_t>(static_cast<const char*>(star) - s);
                    if (at > q && s[at - 1] == '(') {
                        ++depth;
                        q = at + 1;
                    } else if (at + 1 < n && s[at + 1] == ')') {
                        --depth;
                        q = at + 2;
                    } else {
                        q = at + 1;
                    }
                }
                p = q;
                continue;
            }
        }
        break;
    }
    pos_ = p;
}

Token Lexer::next_token() {
    Token token;
    next_token(token);
    return token;
}

void Lexer::next_token(Token& token) {
    // The common tokens (ASCII names and keywords, plain decimal integers, operators and
    // punctuation after blanks) are read here in one pass over their bytes, without a call.
    // Anything else (comments, typed and based literals, reals, strings, direct addresses,
    // non-ASCII text, the end of the text) is left to next_token_full, which starts over at the
    // token's first byte.
    const char* const s = src_.data();
    const std::size_t n = src_.size();
    std::size_t p = pos_;
    while (p < n && (kByteClass[static_cast<unsigned char>(s[p])] & kBlank)) ++p;
    if (p >= n) return next_token_full(token);
    const auto c = static_cast<unsigned char>(s[p]);
    const std::uint8_t cls = kByteClass[c];
    std::size_t q = p + 1;
    const char next = q < n ? s[q] : '\0';
    if ((cls & kTriviaStart) && (c >= 0x80 || next == '*' || (c == '/' && next == '/'))) {
        pos_ = p;
        return next_token_full(token);
    }
    if (cls & kWordStart) {
        std::uint8_t seen = 0;
        while (q < n) {
            const std::uint8_t b = kByteClass[static_cast<unsigned char>(s[q])];
            if (!(b & (kWordStart | kDigit))) break;
            seen |= b;
            ++q;
        }
        // A typed literal's '#' or a non-ASCII letter: the full scan.
        if (q < n && (kByteClass[static_cast<unsigned char>(s[q])] & kWordEndSlow)) {
            pos_ = p;
            return next_token_full(token);
        }
        const std::string_view word(s + p, q - p);
        TokenKind kind = TokenKind::Ident;
        if ((seen & kDigit) || !lookup_keyword_ascii(word, kind)) {
            kind = TokenKind::Ident;
            token.source_text = word;
        } else {
            token.source_text = {};
        }
        token.kind = kind;
        token.int_value = 0;
    } else if (cls & kDigit) {
        // Plain decimal integer of at most 18 digits (no overflow possible); anything else
        // after the digits (a letter, '_', '#', a decimal point, more digits) takes the full scan.
        std::uint64_t value = c - '0';
        const std::size_t limit = std::min(n, p + 18);
        while (q < limit && is_digit(static_cast<unsigned char>(s[q]))) {
            value = value * 10 + static_cast<unsigned char>(s[q]) - '0';
            ++q;
        }
        if (q < n && ((kByteClass[static_cast<unsigned char>(s[q])] & kNumberEndSlow) ||
                      (s[q] == '.' && !(q + 1 < n && s[q + 1] == '.')))) {
            pos_ = p;
            return next_token_full(token);
        }
        token.kind = TokenKind::IntLiteral;
        token.int_value = static_cast<std::int64_t>(value);
        token.source_text = {};
    } else if (cls & kSymbolStart) {
        std::size_t length = 1;
        token.kind = kSymbols.kind_of(static_cast<char>(c), next, length);
        q = p + length;
        token.int_value = 0;
        token.source_text = {};
    } else {
        pos_ = p;
        return next_token_full(token);
    }
    pos_ = q;
    token.real_value = 0.0;
    token.owns_text = false;
    // Offsets fit in 32 bits: the parser refuses texts of 4 GiB and more before lexing them.
    token.span = {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q)};
}

[[gnu::noinline]] void Lexer::next_token_full(Token& token) {
    // Most tokens follow a few blanks at most: those are skipped here, the rest (comments,
    // non-ASCII white space) in skip_trivia.
    {
        const char* s = src_.data();
        const std::size_t n = src_.size();
        std::size_t p = pos_;
        while (p < n && (kByteClass[static_cast<unsigned char>(s[p])] & kBlank)) ++p;
        pos_ = p;
        if (p < n) {
            const auto c = static_cast<unsigned char>(s[p]);
            if (c == '/' || c == '(' || c >= 0x80) skip_trivia();
        }
    }
    token.int_value = 0;
    token.real_value = 0.0;
    token.source_text = {};
    token.owns_text = false;
    const std::size_t n = src_.size();
    if (pos_ >= n) {
        token.kind = TokenKind::Eof;
        token.span = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)};
        return;
    }
    const std::size_t start = pos_;
    const auto c = static_cast<unsigned char>(src_[pos_]);
    if (is_ascii_letter(c) || c == '_') {
        scan_word(token);
    } else if (is_digit(c)) {
        scan_number(token);
    } else if (c == '\'' || c == '"') {
        scan_string(token, static_cast<char>(c));
    } else if (c >= 0x80) {
        const auto d = unicode::decode(src_, pos_);
        if (d.length != 0 && unicode::is_alphabetic(d.cp)) {
            scan_word(token);
        } else {
            // Any other character, or one byte that starts no valid character.
            const std::size_t len = d.length != 0 ? d.length : 1;
            token.kind = TokenKind::Unknown;
            token.source_text = src_.substr(pos_, len);
            pos_ += len;
        }
    } else {
        scan_symbol(token);
    }
    // Offsets fit in 32 bits: the parser refuses texts of 4 GiB and more before lexing them.
    token.span = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_)};
}

void Lexer::scan_word(Token& token) {
    const char* s = src_.data();
    const std::size_t n = src_.size();
    const std::size_t start = pos_;

    bool ascii = true;
    bool digit = false;  // no keyword holds a digit
    std::size_t q = pos_;
    while (q < n) {
        const auto b = static_cast<unsigned char>(s[q]);
        const std::uint8_t cls = kByteClass[b];
        if (cls & (kWordStart | kDigit)) {
            digit |= (cls & kDigit) != 0;
            ++q;
        } else if (b >= 0x80) {
            const auto d = unicode::decode(src_, q);
            if (d.length == 0 || !unicode::is_alphanumeric(d.cp)) break;
            ascii = false;
            q += d.length;
        } else {
            break;
        }
    }
    // Typed literal: a prefix word (letters and '_') directly followed by '#', then the body.
    if (q < n && s[q] == '#' && ascii && !digit) {
        bool matched = false;
        const TokenKind kind = typed_literal_kind(src_.substr(start, q - start), matched);
        if (matched) {
            q += 1;
            while (q < n) {
                const auto b = static_cast<unsigned char>(s[q]);
                if (is_ascii_word(b) || b == '-' || b == '.' || b == ':') {
                    ++q;
                } else if (b >= 0x80) {
                    const auto d = unicode::decode(src_, q);
                    if (d.length == 0 || !unicode::is_alphanumeric(d.cp)) break;
                    q += d.length;
                } else {
                    break;
                }
            }
            pos_ = q;
            token.kind = kind;
            token.source_text = src_.substr(start, q - start);
            return;
        }
    }
    pos_ = q;
    const std::string_view word = src_.substr(start, q - start);
    TokenKind kind = TokenKind::Ident;
    bool keyword = false;
    if (ascii) {
        keyword = !digit && lookup_keyword_ascii(word, kind);
    } else {
        // Full case mapping can turn non-ASCII letters into a keyword (ı into I, ſ into S).
        char upper[kMaxKeywordLength];
        const std::size_t len = unicode::to_upper(word, upper, sizeof upper);
        if (len != 0) keyword = kKeywordTable.find(std::string_view(upper, len), kind);
    }
    if (keyword) {
        token.kind = kind;
    } else {
        token.kind = TokenKind::Ident;
        token.source_text = word;
    }
}

namespace {

// Reads a digit run (underscores already allowed) in the given base. False on an empty run, a
// digit not valid in the base, or a value above the largest signed 64-bit integer.
bool read_integer(std::string_view run, unsigned base, std::int64_t& out) {
    std::uint64_t value = 0;
    bool any = false;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char ch : run) {
        if (ch == '_') continue;
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit;
        if (is_digit(c)) {
            digit = c - '0';
        } else if (is_ascii_letter(c)) {
            digit = static_cast<unsigned>((c | 0x20) - 'a') + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        if (value > (kMax - digit) / base) return false;
        value = value * base + digit;
        any = true;
    }
    if (!any) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Reads a decimal real. A value beyond the double range reads as infinity and a value too small
// for it as zero, as the literal's magnitude says.
bool read_real(std::string_view text, double& out) {
    char stack_buf[128];
    std::string heap_buf;
    char* buf = stack_buf;
    if (text.size() > sizeof stack_buf) {
        heap_buf.resize(text.size());
        buf = heap_buf.data();
    }
    std::size_t len = 0;
    for (char ch : text) {
        if (ch != '_') buf[len++] = ch;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(buf, buf + len, value, std::chars_format::general);
    if (ptr != buf + len) return false;
    if (ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal exponent of the first
        // significant digit.
        std::string_view t(buf, len);
        const std::size_t e = t.find_first_of("eE");
        const std::string_view mant = t.substr(0, e);
        long long exp10 = 0;
        if (e != std::string_view::npos) {
            std::string_view ex = t.substr(e + 1);
            bool neg = false;
            if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
                neg = ex[0] == '-';
                ex.remove_prefix(1);
            }
            long long v = 0;
            for (char ch : ex) {
                if (v < 1'000'000'000) v = v * 10 + (ch - '0');
            }
            exp10 = neg ? -v : v;
        }
        const std::size_t dot = mant.find('.');
        const std::size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
        const std::size_t first = mant.find_first_of("123456789");
        long long lead;
        if (first == std::string_view::npos) {
            out = 0.0;
            return true;
        }
        if (first < int_len) {
            lead = static_cast<long long>(int_len - first - 1);
        } else {
            lead = -static_cast<long long>(first - int_len);
        }
        out = (lead + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
        return true;
    }
    if (ec != std::errc()) return false;
    out = value;
    return true;
}

}  // namespace

void Lexer::scan_number(Token& token) {
    const char* s = src_.data();
    const std::size_t n = src_.size();
    const std::size_t start = pos_;
    std::size_t q = pos_;
    unsigned base = 10;
    if (q + 1 < n && s[q] == '2' && s[q + 1] == '#') {
        base = 2;
        q += 2;
    } else if (q + 1 < n && s[q] == '8' && s[q + 1] == '#') {
        base = 8;
        q += 2;
    } else if (q + 2 < n && s[q] == '1' && s[q + 1] == '6' && s[q + 2] == '#') {
        base = 16;
        q += 3;
    }
    const std::size_t run_start = q;
    while (q < n && is_ascii_word(static_cast<unsigned char>(s[q]))) ++q;
    const std::size_t run_end = q;
    bool real = false;
    bool valid = true;
    if (base == 10 && q < n && s[q] == '.' && !(q + 1 < n && s[q + 1] == '.')) {
        real = true;
        ++q;
        while (q < n && (is_digit(static_cast<unsigned char>(s[q])) || s[q] == '_')) ++q;
    }
    if (q < n && (s[q] == 'e' || s[q] == 'E')) {
        ++q;
        if (q < n && (s[q] == '+' || s[q] == '-')) ++q;
        const std::size_t digits = q;
        while (q < n && is_digit(static_cast<unsigned char>(s[q]))) ++q;
        if (q == digits) valid = false;
    }
    pos_ = q;
    if (valid) {
        if (real) {
            double v = 0;
            if (read_real(src_.substr(start, q - start), v)) {
                token.kind = TokenKind::RealLiteral;
                token.real_value = v;
                return;
            }
        } else if (run_end == q) {
            std::int64_t v = 0;
            if (read_integer(src_.substr(run_start, run_end - run_start), base, v)) {
                token.kind = TokenKind::IntLiteral;
                token.int_value = v;
                return;
            }
        }
    }
    token.kind = TokenKind::Unknown;
    token.source_text = src_.substr(start, 1);
}

void Lexer::scan_string(Token& token, char quote) {
    const char* s = src_.data();
    const std::size_t n = src_.size();
    const std::size_t start = pos_;
    token.kind = quote == '\'' ? TokenKind::StringLiteral : TokenKind::WStringLiteral;
    std::size_t q = pos_ + 1;

    // Fast path: no escape and no doubled quote before the closing quote.
    std::size_t p = q;
    while (p < n && s[p] != quote && s[p] != '$') ++p;
    if (p >= n || (s[p] == quote && !(p + 1 < n && s[p + 1] == quote))) {
        token.source_text = src_.substr(q, p - q);
        pos_ = p < n ? p + 1 : n;
    } else {
        std::string out(src_.substr(q, p - q));
        q = p;
        while (q < n) {
            const char c = s[q];
            if (c == quote) {
                if (q + 1 < n && s[q + 1] == quote) {
                    out += quote;
                    q += 2;
                    continue;
                }
                break;
            }
            if (c == '$') {
                ++q;
                if (q >= n) break;
                const char e = s[q++];
                switch (e) {
                    case '$':
                        out += '$';
                        break;
                    case '\'':
                        out += '\'';
                        break;
                    case '"':
                        out += '"';
                        break;
                    case 'L':
                    case 'l':
                    case 'N':
                    case 'n':
                        out += '\n';
                        break;
                    case 'P':
                    case 'p':
                        out += '\f';
                        break;
                    case 'R':
                    case 'r':
                        out += '\r';
                        break;
                    case 'T':
                    case 't':
                        out += '\t';
                        break;
                    default:
                        out += '$';
                        out += e;
                        break;
                }
                continue;
            }
            out += c;
            ++q;
        }
        pos_ = q < n ? q + 1 : n;  // the closing quote, when present
        token.owned_text.swap(out);
        token.owns_text = true;
    }

    // The contents must be valid UTF-8; otherwise the whole literal is unreadable and becomes
    // an Unknown token holding its opening quote.
    const std::string_view body = token.text();
    for (std::size_t i = 0; i < body.size();) {
        if (static_cast<unsigned char>(body[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto d = unicode::decode(body, i);
        if (d.length == 0) {
            token.kind = TokenKind::Unknown;
            token.owns_text = false;
            token.source_text = src_.substr(start, 1);
            return;
        }
        i += d.length;
    }
}

void Lexer::scan_symbol(Token& token) {
    const char* s = src_.data();
    const std::size_t n = src_.size();
    const char c = s[pos_];
    const char next = pos_ + 1 < n ? s[pos_ + 1] : '\0';
    if (c == '%') {
        const char up = ascii_upper(next);
        if (up == 'I' || up == 'Q' || up == 'M') {
            // A direct address: the area letter and every following alphanumeric, '.' or '_'.
            std::size_t q = pos_ + 2;
            while (q < n) {
                const auto b = static_cast<unsigned char>(s[q]);
                if (is_ascii_word(b) || b == '.') {
                    ++q;
                } else if (b >= 0x80) {
                    const auto d = unicode::decode(src_, q);
                    if (d.length == 0 || !unicode::is_alphanumeric(d.cp)) break;
                    q += d.length;
                } else {
                    break;
                }
            }
            token.kind = TokenKind::DirectAddress;
            token.source_text = src_.substr(pos_, q - pos_);
            pos_ = q;
            return;
        }
        token.kind = TokenKind::Percent;
        pos_ += 1;
        return;
    }
    std::size_t length = 1;
    token.kind = kSymbols.kind_of(c, next, length);
    if (token.kind == TokenKind::Unknown) token.source_text = src_.substr(pos_, 1);
    pos_ += length;
}

}  // namespace brannox::frontend
