/*
 * Reads JSON text step by step into typed values, with error messages that name what was found and
 * what was expected, plus a line and column. TextSource keeps the text s_, a byte position i_ and
 * a stack first_ that holds one flag per open object or array, telling whether that container has
 * had an entry yet. Every begin_record or begin_array must be paired with one end_object or
 * end_array. Between them, entries are stepped with next_key plus enter_value, or with
 * next_element, and each value is read exactly once. read_text_record, read_text_list and
 * read_text_pair drive that sequence. Once the opening call has succeeded, they make the closing
 * call even after a failure, so first_ stays balanced.
 */
#include "brannox/app/json_text_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>

namespace brannox::json_read {

namespace {

// Forwards the error of a failed result of any value type as this function's failure. r must hold
// an error.
template <typename T>
Unexpected<TextError> pass(TextResult<T>&& r) {
    return {std::move(r).error()};
}

// For example, found "null" with expect "a string" gives "invalid type: null, expected a string".
std::string invalid_type_text(std::string_view found, std::string_view expect) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expect);
}

std::string invalid_value_text(std::string_view found, std::string_view expect) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expect);
}

// Encodes one code point as UTF-8 in one to four bytes, chosen by range: U+00E9 gives 0xC3 0xA9.
// Callers pass at most 0x10FFFF, the largest value a surrogate pair can yield.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Value of one hexadecimal digit in either case, or -1 for any other byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A container is closed even after a failure inside it (that moves the position past it), but
// the failure inside is the one reported.
TextResult<Ok> first_failure(const TextSource& src, TextResult<Ok> body, TextResult<Ok> end) {
    // locate adds the current position only to errors that do not have one yet.
    if (!body) return unexpected(src.locate(std::move(body).error()));
    if (!end) return unexpected(src.locate(std::move(end).error()));
    return Ok{};
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

TextResult<Ok> read_text_record(TextSource& src, std::string_view name,
                                std::span<const TextField> fields) {
    // Reads a record whose fields come either as an object keyed by field name or as an array in
    // field order. expect appears as "struct Name" in type errors.
    const std::string expect = "struct " + std::string(name);
    auto shape = src.begin_record(expect);
    if (!shape) return pass(std::move(shape));

    TextResult<Ok> body = Ok{};
    TextResult<Ok> end = Ok{};
    if (*shape == RecordShape::Object) {
        // seen[j] marks field j as read, for the duplicate check and the required-field check.
        std::vector<bool> seen(fields.size(), false);
        body = [&]() -> TextResult<Ok> {
            for (;;) {
                auto key = src.next_key();
                if (!key) return pass(std::move(key));
                if (!*key) break;
                std::size_t j = 0;
                while (j < fields.size() && fields[j].key != **key) ++j;
                if (j < fields.size() && seen[j]) return text_fail(duplicate_field(**key));
                if (auto v = src.enter_value(); !v) return v;
                if (j < fields.size()) {
                    seen[j] = true;
                    // The field's reader must consume exactly one value and leave the position at
                    // the next separator.
                    if (auto r = fields[j].read(src); !r) return r;
                } else if (auto r = src.skip_value(); !r) {
                    return r;
                }
            }
            // Required fields missing from the object fail only after all keys are read, and the
            // first missing one in field order is named.
            for (std::size_t j = 0; j < fields.size(); ++j)
                if (fields[j].required && !seen[j]) return text_fail(missing_field(fields[j].key));
            return Ok{};
        }();
        end = src.end_object();
    } else {
        body = [&]() -> TextResult<Ok> {
            // The array form matches elements to fields by position.
            for (std::size_t j = 0; j < fields.size(); ++j) {
                auto more = src.next_element();
                if (!more) return pass(std::move(more));
                // After the array has ended, next_element keeps returning false at the closing
                // bracket, so any later optional fields are passed over as well. With three fields
                // and the array [5], a required second field gives invalid_length(1, "struct Name
                // with 3 elements").
                if (!*more) {
                    if (fields[j].required)
                        return text_fail(invalid_length(
                            j, expect + " with " + std::to_string(fields.size()) + " elements"));
                    continue;
                }
                if (auto r = fields[j].read(src); !r) return r;
            }
            return Ok{};
        }();
        // The body does not read elements beyond the last field; end_array rejects them.
        end = src.end_array();
    }
    return first_failure(src, std::move(body), std::move(end));
}

// element is called once per element and must consume that element's value. An empty array yields
// Ok without calling it.
TextResult<Ok> read_text_list(TextSource& src,
                              const std::function<TextResult<Ok>(TextSource&)>& element) {
    if (auto b = src.begin_array("a sequence"); !b) return b;
    TextResult<Ok> body = [&]() -> TextResult<Ok> {
        for (;;) {
            auto more = src.next_element();
            if (!more) return pass(std::move(more));
            if (!*more) return Ok{};
            if (auto r = element(src); !r) return r;
        }
    }();
    auto end = src.end_array();
    return first_failure(src, std::move(body), std::move(end));
}

TextResult<Ok> read_text_pair(TextSource& src,
                              const std::function<TextResult<Ok>(TextSource&)>& first,
                              const std::function<TextResult<Ok>(TextSource&)>& second) {
    constexpr std::string_view expect = "a tuple of size 2";
    if (auto b = src.begin_array(expect); !b) return b;
    TextResult<Ok> body = [&]() -> TextResult<Ok> {
        // Exactly two elements are read. [1] fails with invalid_length(1, expect), and a third
        // element is left for end_array to reject.
        for (int k = 0; k < 2; ++k) {
            auto more = src.next_element();
            if (!more) return pass(std::move(more));
            if (!*more) return text_fail(invalid_length(static_cast<std::size_t>(k), expect));
            if (auto r = (k == 0 ? first : second)(src); !r) return r;
        }
        return Ok{};
    }();
    auto end = src.end_array();
    return first_failure(src, std::move(body), std::move(end));
}

// ---- text source ---------------------------------------------------------------------------

struct TextSource::Number {
    // Only the member that matches kind holds the value; the others stay 0.
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    // Names the number through a Json of its own type, so error texts show it as it was read.
    std::string describe() const {
        switch (kind) {
            case Unsigned:
                return json_read::describe(Json(u));
            case Signed:
                return json_read::describe(Json(i));
            default:
                return json_read::describe(Json(f));
        }
    }
};

// Bytes are widened through unsigned char so that 0x80 to 0xFF stay positive and only the end of
// the text gives -1.
int TextSource::peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

// Skips only the four JSON whitespace bytes and returns the next byte without consuming it.
int TextSource::peek_ws() {
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++i_;
    }
    return peek();
}

TextError TextSource::error_at(std::size_t index, std::string_view code) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return TextError{std::string(code) + " at line " + std::to_string(line) + " column " +
                         std::to_string(column),
                     true};
}

// An error that already carries a position keeps it; any other error gets the current position.
TextError TextSource::locate(TextError e) const {
    if (e.positioned) return e;
    return error(e.text);
}

// Matches the rest of a literal after its first byte. A mismatched byte is consumed, so the
// reported position lies just past it.
TextResult<Ok> TextSource::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
        if (s_[i_++] != expected) return unexpected(error("expected ident"));
    }
    return Ok{};
}

// At the first digit (the minus sign, if any, already taken in).
TextResult<TextSource::Number> TextSource::parse_number(bool positive) {
    // start includes the minus sign, so strtod_l sees the whole number text.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
    const char first = s_[i_++];
    bool overflow = false;
    std::uint64_t significand = 0;
    // A leading zero may not be followed by another digit, so "01" is rejected.
    if (first == '0') {
        if (is_digit(peek())) return unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            // significand * 10 + d fits in 64 bits exactly when significand <= (UINT64_MAX - d) /
            // 10. Past that point the digits are still consumed and the number is read as a float,
            // so 18446744073709551616 becomes a double.
            if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            ++i_;
        }
    } else {
        return unexpected(error("invalid number"));
    }
    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        ++i_;
        // A fraction needs at least one digit, so "1." fails, with the EOF message when the text
        // ends there.
        if (!is_digit(peek())) {
            return unexpected(peek() < 0 ? peek_error("EOF while parsing a value")
                                         : peek_error("invalid number"));
        }
        while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        // The exponent needs a digit after its optional sign, so "1e" and "1e+" both fail.
        if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
        if (!is_digit(static_cast<unsigned char>(s_[i_++])))
            return unexpected(error("invalid number"));
        while (is_digit(peek())) ++i_;
    }
    Number n{Number::Unsigned};
    if (is_float) {
        n.kind = Number::Float;
        // The process may run under the user's locale (the desktop window sets it), whose
        // decimal separator may be a comma: JSON numbers are read in the C locale.
        static const locale_t c_numeric = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
        n.f = ::strtod_l(std::string(s_.substr(start, i_ - start)).c_str(), nullptr, c_numeric);
        // strtod_l gives infinity for magnitudes beyond the range of double, such as 1e400, and
        // that is reported as out of range.
        if (std::isinf(n.f)) return unexpected(error("number out of range"));
    } else if (positive) {
        n.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        n.kind = Number::Float;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Signed;
        // -2^63 is set directly because negating 2^63 as int64 would overflow:
        // "-9223372036854775808" gives INT64_MIN.
        n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                      : -static_cast<std::int64_t>(significand);
    }
    return n;
}

// Reads exactly four hex digits into a 16-bit unit, so "00e9" gives 0x00E9. On short input the
// position moves to the end, so the EOF error points there.
TextResult<std::uint16_t> TextSource::hex_escape() {
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return unexpected(error("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(s_[i_++]);
        if (v < 0) return unexpected(error("invalid escape"));
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

// After a backslash. `out` null: the string is only checked, and surrogates are not paired.
TextResult<Ok> TextSource::parse_escape(std::string* out) {
    if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
    const char c = s_[i_++];
    char plain = 0;
    switch (c) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            auto n = hex_escape();
            if (!n) return pass(std::move(n));
            // In check-only mode the four digits are all that is verified, so skipping accepts
            // lone surrogates that reading rejects.
            if (!out) return Ok{};
            // A trailing surrogate with no leading one before it is rejected.
            if (*n >= 0xDC00 && *n <= 0xDFFF)
                return unexpected(error("lone leading surrogate in hex escape"));
            if (*n < 0xD800 || *n > 0xDBFF) {
                append_utf8(*out, *n);
                return Ok{};
            }
            if (peek() != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
                if (peek() < 0) return unexpected(error("EOF while parsing a string"));
                return unexpected(error("unexpected end of hex escape"));
            }
            i_ += 2;
            auto n2 = hex_escape();
            if (!n2) return pass(std::move(n2));
            if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                return unexpected(error("lone leading surrogate in hex escape"));
            // Combines the pair: D83D and DE00 give ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
            append_utf8(*out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) +
                                  0x10000u);
            return Ok{};
        }
        default:
            return unexpected(error("invalid escape"));
    }
    // A simple escape adds its byte only when reading; when checking, it is only consumed.
    if (out) *out += plain;
    return Ok{};
}

// After the opening quotation mark.
TextResult<Ok> TextSource::parse_str(std::string* out) {
    for (;;) {
        if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
        // Bytes at or above 0x80 are copied as they are, with no UTF-8 check, and the unsigned
        // cast keeps them out of the control-character test.
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return Ok{};
        }
        if (c == '\\') {
            ++i_;
            if (auto r = parse_escape(out); !r) return r;
            continue;
        }
        // JSON strings may not contain raw bytes below 0x20; they must be escaped.
        if (c < 0x20) {
            ++i_;
            return unexpected(
                error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (out) *out += static_cast<char>(c);
        ++i_;
    }
}

// A value stands where another type belongs: take in a scalar to name it, leave a container.
TextError TextSource::invalid_type(std::string_view expect) {
    // Scalars are parsed, so a malformed scalar reports its own syntax error instead, and
    // afterwards the position lies past the scalar. Brackets are not consumed. The result reads
    // "invalid type: <found>, expected <expect>".
    std::string found;
    switch (peek()) {
        case 'n':
            ++i_;
            if (auto r = parse_ident("ull"); !r) return std::move(r).error();
            found = "null";
            break;
        case 't':
            ++i_;
            if (auto r = parse_ident("rue"); !r) return std::move(r).error();
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (auto r = parse_ident("alse"); !r) return std::move(r).error();
            found = "boolean `false`";
            break;
        case '-': {
            ++i_;
            auto n = parse_number(false);
            if (!n) return std::move(n).error();
            found = n->describe();
            break;
        }
        case '"': {
            ++i_;
            std::string text;
            if (auto r = parse_str(&text); !r) return std::move(r).error();
            found = json_read::describe(Json(std::move(text)));
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (is_digit(peek())) {
                auto n = parse_number(true);
                if (!n) return std::move(n).error();
                found = n->describe();
                break;
            }
            return peek_error("expected value");
    }
    return error(invalid_type_text(found, expect));
}

// Reads one string value after skipping whitespace. Any other value yields invalid_type with "a
// string".
TextResult<std::string> TextSource::read_string() {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '"') return unexpected(invalid_type("a string"));
    ++i_;
    std::string out;
    if (auto r = parse_str(&out); !r) return pass(std::move(r));
    return out;
}

// Accepts only the literals true and false. Other values are named through invalid_type.
TextResult<bool> TextSource::read_bool() {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c == 't' || c == 'f') {
        ++i_;
        if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return pass(std::move(r));
        return c == 't';
    }
    return unexpected(invalid_type("a boolean"));
}

// Accepts only a non-negative integer no greater than max. With max 255, "300" and "-1" are
// invalid values, while "1.0", "-0" and numbers past 64 bits are floats and so invalid types.
TextResult<std::uint64_t> TextSource::read_unsigned(std::uint64_t max, std::string_view expect) {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expect));
    if (c == '-') ++i_;
    auto n = parse_number(c != '-');
    if (!n) return pass(std::move(n));
    switch (n->kind) {
        case Number::Unsigned:
            if (n->u > max) return unexpected(error(invalid_value_text(n->describe(), expect)));
            return n->u;
        case Number::Signed:
            return unexpected(error(invalid_value_text(n->describe(), expect)));
        default:
            return unexpected(error(invalid_type_text(n->describe(), expect)));
    }
}

// Consumes null and returns true. For any other value only whitespace is consumed and false is
// returned, leaving the value for the caller.
TextResult<bool> TextSource::take_null() {
    if (peek_ws() != 'n') return false;
    ++i_;
    if (auto r = parse_ident("ull"); !r) return pass(std::move(r));
    return true;
}

// Opens a record of either shape and pushes a fresh first-entry flag. The caller uses the returned
// shape to choose how to step through the entries.
TextResult<RecordShape> TextSource::begin_record(std::string_view expect) {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '[' && c != '{') return unexpected(invalid_type(expect));
    ++i_;
    first_.push_back(true);
    return c == '{' ? RecordShape::Object : RecordShape::Array;
}

TextResult<Ok> TextSource::begin_array(std::string_view expect) {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '[') return unexpected(invalid_type(expect));
    ++i_;
    first_.push_back(true);
    return Ok{};
}

// Steps over the separator to the next entry of the open object or array: its first byte, or
// kEnd at the closing bracket, which is left for the end_ call.
TextResult<int> TextSource::next_entry(char close, std::string_view comma_or_end,
                                       std::string_view eof) {
    int c = peek_ws();
    if (c == close) return kEnd;
    // A comma acts as a separator only after the container has had an entry. The first entry needs
    // no comma, and a missing comma between entries, as in [1 2], gives comma_or_end.
    if (c == ',' && !first_.back()) {
        ++i_;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first_.back()) return unexpected(peek_error(comma_or_end));
        first_.back() = false;
    } else {
        return unexpected(peek_error(eof));
    }
    // A comma followed by the closing bracket, as in [1,], is a trailing comma.
    if (c == close) return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    return c;
}

// kEnd at the closing brace gives an empty optional. Otherwise the key must be a quoted string.
TextResult<std::optional<std::string>> TextSource::next_key() {
    auto c = next_entry('}', "expected `,` or `}`", "EOF while parsing an object");
    if (!c) return pass(std::move(c));
    if (*c == kEnd) return std::optional<std::string>{};
    if (*c != '"') return unexpected(peek_error("key must be a string"));
    ++i_;
    std::string key;
    if (auto r = parse_str(&key); !r) return pass(std::move(r));
    return std::optional<std::string>(std::move(key));
}

// Consumes the colon between a key and its value.
TextResult<Ok> TextSource::enter_value() {
    const int c = peek_ws();
    if (c == ':') {
        ++i_;
        return Ok{};
    }
    if (c < 0) return unexpected(peek_error("EOF while parsing an object"));
    return unexpected(peek_error("expected `:`"));
}

// Pops the flag before checking, so first_ shrinks even on failure. After a successful body the
// next byte is always the brace, because next_key reports the end only there. Other bytes appear
// only after a failed body, and first_failure reports that body's error instead.
TextResult<Ok> TextSource::end_object() {
    first_.pop_back();
    const int c = peek_ws();
    if (c == '}') {
        ++i_;
        return Ok{};
    }
    if (c == ',') return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing an object"));
    return unexpected(peek_error("trailing characters"));
}

// True when another element starts. False at the closing bracket, which stays unconsumed.
TextResult<bool> TextSource::next_element() {
    auto c = next_entry(']', "expected `,` or `]`", "EOF while parsing a list");
    if (!c) return pass(std::move(c));
    return *c != kEnd;
}

// Pops the flag first, as end_object does. A comma here means elements remain that the reader did
// not take: [1,2,] reports a trailing comma, and [1,2,3] read as a pair reports trailing
// characters.
TextResult<Ok> TextSource::end_array() {
    first_.pop_back();
    const int c = peek_ws();
    if (c == ']') {
        ++i_;
        return Ok{};
    }
    if (c == ',') {
        ++i_;
        if (peek_ws() == ']') return unexpected(peek_error("trailing comma"));
        return unexpected(peek_error("trailing characters"));
    }
    if (c < 0) return unexpected(peek_error("EOF while parsing a list"));
    return unexpected(peek_error("trailing characters"));
}

// Checks the same number grammar as parse_number without building a value. The caller has already
// consumed any minus sign, and every failure, including EOF, reads "invalid number".
TextResult<Ok> TextSource::ignore_number() {
    if (i_ >= s_.size()) return unexpected(error("invalid number"));
    const char first = s_[i_];
    if (first == '0') {
        ++i_;
        if (is_digit(peek())) return unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
        ++i_;
        while (is_digit(peek())) ++i_;
    } else {
        ++i_;
        return unexpected(error("invalid number"));
    }
    if (peek() == '.') {
        ++i_;
        if (!is_digit(peek())) return unexpected(peek_error("invalid number"));
        while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        if (i_ >= s_.size()) return unexpected(error("invalid number"));
        if (!is_digit(static_cast<unsigned char>(s_[i_++])))
            return unexpected(error("invalid number"));
        while (is_digit(peek())) ++i_;
    }
    return Ok{};
}

// Skips one value with an explicit stack of the open brackets, so depth costs no stack frames.
TextResult<Ok> TextSource::skip_value() {
    // open holds the brackets not yet closed, innermost last.
    std::vector<char> open;
    for (;;) {
        const int c = peek_ws();
        if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
        bool opened = false;
        switch (c) {
            case 'n':
                ++i_;
                if (auto r = parse_ident("ull"); !r) return r;
                break;
            case 't':
                ++i_;
                if (auto r = parse_ident("rue"); !r) return r;
                break;
            case 'f':
                ++i_;
                if (auto r = parse_ident("alse"); !r) return r;
                break;
            case '-':
                ++i_;
                if (auto r = ignore_number(); !r) return r;
                break;
            case '"':
                ++i_;
                if (auto r = parse_str(nullptr); !r) return r;
                break;
            case '[':
            case '{':
                ++i_;
                open.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (is_digit(c)) {
                    if (auto r = ignore_number(); !r) return r;
                    break;
                }
                // A trailing comma such as [1,] also ends up here, as "expected value", where
                // next_entry would report a trailing comma.
                return unexpected(peek_error("expected value"));
        }
        // A scalar at the top level is complete by itself.
        if (open.empty()) return Ok{};
        // After an opening bracket: an empty container may close at once. After a value: a
        // comma leads to the next element, or brackets close.
        bool accept_comma = !opened;
        for (;;) {
            const int d = peek_ws();
            const char frame = open.back();
            if (d == ',' && accept_comma) {
                ++i_;
                break;
            }
            // A closing bracket must match the innermost open one. After it, the enclosing
            // container expects a comma or its own close.
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++i_;
                open.pop_back();
                if (open.empty()) return Ok{};
                accept_comma = true;
                continue;
            }
            if (d < 0)
                return unexpected(peek_error(frame == '[' ? "EOF while parsing a list"
                                                          : "EOF while parsing an object"));
            // After a value, anything other than a comma or the matching close is an error. Right
            // after an opening bracket, control falls through to read the first entry.
            if (accept_comma)
                return unexpected(
                    peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            break;
        }
        // Inside an object, each entry starts with a string key and a colon before its value.
        if (open.back() == '{') {
            const int k = peek_ws();
            if (k < 0) return unexpected(peek_error("EOF while parsing an object"));
            if (k != '"') return unexpected(peek_error("key must be a string"));
            ++i_;
            if (auto r = parse_str(nullptr); !r) return r;
            const int colon = peek_ws();
            if (colon < 0) return unexpected(peek_error("EOF while parsing an object"));
            if (colon != ':') return unexpected(peek_error("expected `:`"));
            ++i_;
        }
    }
}

// Call after the top-level value: only whitespace may remain.
TextResult<Ok> TextSource::finish() {
    if (peek_ws() >= 0) return unexpected(peek_error("trailing characters"));
    return Ok{};
}

}  // namespace brannox::json_read
