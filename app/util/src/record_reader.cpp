/*
 * Reads typed records (structs, lists, strings, booleans and bounded unsigned integers) from JSON
 * through the RecordSource interface, using one of two sources: JsonTextSource parses raw text in
 * a single forward pass, and JsonValueSource walks an already parsed nlohmann::json tree.
 * read_record and read_list drive a source through a fixed order of calls: begin_record or
 * begin_array first, then next_key and enter_value with a field reader or skip_value for each
 * member (or next_element for each element), then end_object or end_array. The closing call runs
 * even after a body failure, so the source's stack of open containers stays balanced. The helper
 * functions give failures a common wording; the text source adds line and column, and locate adds
 * a position to any error that lacks one.
 */
#include "brannox/app/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brannox::app {

namespace {

// Carries the error of a failed result of one value type into a result of another type; r must
// hold an error.
template <typename T>
Unexpected<ReadError> pass(ReadResult<T>&& r) {
    return {std::move(r).error()};
}

// Builds the message for a value of the wrong kind, e.g. "invalid type: null, expected a string".
std::string invalid_type_text(std::string_view found, std::string_view expect) {
    std::string s = "invalid type: ";
    s += found;
    s += ", expected ";
    s += expect;
    return s;
}

// Builds the message for a value of the right kind that is out of range, e.g. "invalid value:
// integer `300`, expected u8".
std::string invalid_value_text(std::string_view found, std::string_view expect) {
    std::string s = "invalid value: ";
    s += found;
    s += ", expected ";
    s += expect;
    return s;
}

std::string invalid_length_text(std::size_t n, std::string_view expect) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expect);
}

std::string integer_text(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string integer_text(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Floats are described through shortest_double_text, so 2.0 reads as "floating point `2.0`" and
// not as an integer.
std::string float_text(double v) { return "floating point `" + shortest_double_text(v) + "`"; }

// Encodes a code point as 1 to 4 UTF-8 bytes, chosen by the thresholds 0x80, 0x800 and 0x10000;
// the value is not range-checked, and the callers here pass at most 0x10FFFF.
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

// Returns -1 for any character that is not a hex digit, and callers treat that as an invalid
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that peek()'s -1 end marker can be tested without a cast.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Prints a double with the fewest digits that round-trip, always keeping a fraction or exponent so
// it cannot be read as an integer: 100.0 gives "100.0", 1234.5 gives "1234.5", 0.001 gives "0.001"
// and 1e20 gives "1e20".
std::string shortest_double_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The buffer is large enough for any scientific form of a double, so the conversion error is
    // ignored.
    char buf[64];
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    // The sign is split off first so that digits and exp10 only describe the magnitude.
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // The mantissa's digits are joined without the point: "1.2345e+03" gives digits "12345" and
    // exp10 3.
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // kk is the count of digits before the decimal point; for 1234.5, kk is 4.
    const int kk = exp10 + 1;  // value = 0.digits * 10^kk
    // Zero comes out as "0e+00"; a negative zero keeps its sign and gives "-0.0".
    if (digits == "0") return out + "0.0";
    // Whole numbers up to 16 digits are padded with zeros: "1e+02" has digits "1" and kk 3, giving
    // "1" + "00" + ".0".
    if (length <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Wraps text in double quotes for an error message, escaping quotes, backslashes and the usual
// control characters; bytes of 0x80 and above are copied unchanged.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Describes a parsed JSON value in the same words JsonTextSource::invalid_type uses, so both
// sources report the same text.
std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_unsigned:
            return integer_text(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: {
            const auto n = v.get<std::int64_t>();
            // Non-negative signed integers go through the unsigned overload, so 5 stored either
            // way reads "integer `5`".
            return n >= 0 ? integer_text(static_cast<std::uint64_t>(n)) : integer_text(n);
        }
        case nlohmann::json::value_t::number_float:
            return float_text(v.get<double>());
        case nlohmann::json::value_t::string:
            return "string " + quoted_for_message(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        // Objects, and any type not listed above, are described as "map".
        default:
            return "map";
    }
}

// ---- records -------------------------------------------------------------------------------

ReadResult<Ok> read_record(RecordSource& src, std::string_view name,
                           std::span<const RecordField> fields) {
    // expect names the record for type errors, e.g. "struct Config" when name is "Config".
    const std::string expect = "struct " + std::string(name);
    auto shape = src.begin_record(expect);
    if (!shape) return pass(std::move(shape));

    // end keeps the result of the closing call separately, because the container must be closed
    // even when the body fails.
    ReadResult<Ok> body = Ok{};
    ReadResult<Ok> end = Ok{};
    // An object maps members to fields by key; an array maps elements to fields by position.
    if (*shape == RecordShape::Object) {
        // seen[j] records that field j has appeared, for catching duplicates and missing required
        // fields.
        std::vector<bool> seen(fields.size(), false);
        body = [&]() -> ReadResult<Ok> {
            for (;;) {
                auto key = src.next_key();
                if (!key) return pass(std::move(key));
                if (!*key) break;
                std::size_t j = 0;
                while (j < fields.size() && fields[j].key != **key) ++j;
                // Unknown keys are never marked in seen, so only known keys can be reported as
                // duplicates.
                if (j < fields.size() && seen[j])
                    return read_fail("duplicate field `" + **key + "`");
                // enter_value consumes the separator between key and value, so it must come before
                // the value is read or skipped.
                if (auto v = src.enter_value(); !v) return v;
                if (j < fields.size()) {
                    seen[j] = true;
                    if (auto r = fields[j].read(src); !r) return r;
                } else if (auto r = src.skip_value(); !r) {
                    return r;
                }
            }
            // Runs only after the closing brace is reached; the first required field that never
            // appeared fails the read.
            for (std::size_t j = 0; j < fields.size(); ++j)
                if (fields[j].required && !seen[j])
                    return read_fail("missing field `" + std::string(fields[j].key) + "`");
            return Ok{};
        }();
        // Runs even when body failed, so the source's container stack is popped.
        end = src.end_object();
    } else {
        // The array form reads fields in order; when elements run out, the remaining fields must
        // all be optional. With 3 fields and only 1 element, a required field 1 fails with
        // "invalid length 1".
        body = [&]() -> ReadResult<Ok> {
            for (std::size_t j = 0; j < fields.size(); ++j) {
                auto more = src.next_element();
                if (!more) return pass(std::move(more));
                if (!*more) {
                    if (fields[j].required)
                        return read_fail(invalid_length_text(
                            j, expect + " with " + std::to_string(fields.size()) + " elements"));
                    // next_element is asked again for later fields; at the end of the array it
                    // keeps answering false without consuming anything.
                    continue;
                }
                if (auto r = fields[j].read(src); !r) return r;
            }
            return Ok{};
        }();
        // Surplus elements beyond the field count are not read here, so end_array reports them.
        end = src.end_array();
    }
    // A body error is reported before an end error, and locate gives either one a position if it
    // lacks one.
    if (!body) return unexpected(src.locate(std::move(body).error()));
    if (!end) return unexpected(src.locate(std::move(end).error()));
    return Ok{};
}

// Calls element once per array element, with the source placed at that element, until the array
// ends.
ReadResult<Ok> read_list(RecordSource& src,
                         const std::function<ReadResult<Ok>(RecordSource&)>& element) {
    if (auto b = src.begin_array("a sequence"); !b) return b;
    ReadResult<Ok> body = [&]() -> ReadResult<Ok> {
        for (;;) {
            auto more = src.next_element();
            if (!more) return pass(std::move(more));
            if (!*more) return Ok{};
            if (auto r = element(src); !r) return r;
        }
    }();
    // Closes the array even after an element failed, to keep the source's container stack
    // balanced.
    auto end = src.end_array();
    if (!body) return unexpected(src.locate(std::move(body).error()));
    if (!end) return unexpected(src.locate(std::move(end).error()));
    return Ok{};
}

// out is assigned only on success and is left unchanged on failure.
ReadResult<Ok> read_into(RecordSource& src, std::string& out) {
    auto v = src.read_string();
    if (!v) return pass(std::move(v));
    out = std::move(v).value();
    return Ok{};
}

ReadResult<Ok> read_into(RecordSource& src, bool& out) {
    auto v = src.read_bool();
    if (!v) return pass(std::move(v));
    out = *v;
    return Ok{};
}

// Items read before a failure stay in out, because out is cleared at the start and filled as items
// arrive.
ReadResult<Ok> read_into(RecordSource& src, std::vector<std::string>& out) {
    out.clear();
    return read_list(src, [&](RecordSource& s) -> ReadResult<Ok> {
        std::string item;
        if (auto r = read_into(s, item); !r) return r;
        out.push_back(std::move(item));
        return Ok{};
    });
}

// ---- text source ---------------------------------------------------------------------------

struct JsonTextSource::Number {
    // kind chooses which one of u, i and f holds the value; the other two stay zero.
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string describe() const {
        switch (kind) {
            case Unsigned:
                return integer_text(u);
            case Signed:
                return integer_text(i);
            default:
                return float_text(f);
        }
    }
};

// Returns the next byte as an unsigned value, or -1 at the end of input; bytes of 0x80 and above
// stay positive, so they never look like the end.
int JsonTextSource::peek() const {
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

// Skips JSON's four whitespace characters and then peeks; i_ stops at the first other byte.
int JsonTextSource::peek_ws() {
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++i_;
    }
    return peek();
}

// Line numbers start at 1; column counts the bytes before index on its line. The error is marked
// as positioned, so locate passes it through unchanged.
ReadError JsonTextSource::error_at(std::size_t index, std::string_view code) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return ReadError{std::string(code) + " at line " + std::to_string(line) + " column " +
                         std::to_string(column),
                     true};
}

// Errors built without a position, such as those from a field reader's read_fail, get the current
// position here.
ReadError JsonTextSource::locate(ReadError e) {
    if (e.positioned) return e;
    return error(e.text);
}

// Matches the rest of a literal after its first letter has been taken, consuming up to and
// including the first mismatch.
ReadResult<Ok> JsonTextSource::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
        if (s_[i_++] != expected) return unexpected(error("expected ident"));
    }
    return Ok{};
}

// At the first digit (the minus sign, if any, already taken in).
ReadResult<JsonTextSource::Number> JsonTextSource::parse_number(bool positive) {
    // start includes the minus sign, so the text passed to strtod keeps its sign.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
    const char first = s_[i_++];
    bool overflow = false;
    std::uint64_t significand = 0;
    // A leading zero may not be followed by more digits, so "01" is rejected.
    if (first == '0') {
        if (is_digit(peek())) return unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            // Checks before multiplying: once the next digit would pass UINT64_MAX, the integer is
            // treated as a float. For example, a 21-digit literal becomes a double.
            if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            ++i_;
        }
    } else {
        return unexpected(error("invalid number"));
    }
    // Overflowed integers, fractions and exponents all end as doubles parsed from the full text.
    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        ++i_;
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
        if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
        if (!is_digit(static_cast<unsigned char>(s_[i_++])))
            return unexpected(error("invalid number"));
        while (is_digit(peek())) ++i_;
    }
    Number n{Number::Unsigned};
    if (is_float) {
        n.kind = Number::Float;
        // strtod rounds to the nearest double; only an infinite result, such as from 1e400, is
        // rejected.
        n.f = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
        if (std::isinf(n.f)) return unexpected(error("number out of range"));
    } else if (positive) {
        n.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        n.kind = Number::Float;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Signed;
        // 2^63 is handled apart because negating it as int64 would overflow;
        // "-9223372036854775808" gives INT64_MIN.
        n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                      : -static_cast<std::int64_t>(significand);
    }
    return n;
}

// Reads exactly four hex digits as a UTF-16 unit; when fewer than four bytes remain, i_ moves to
// the end so the error points at the end.
ReadResult<std::uint16_t> JsonTextSource::hex_escape() {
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
ReadResult<Ok> JsonTextSource::parse_escape(std::string* out) {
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
            if (!out) return Ok{};
            // A trailing surrogate with no leading one before it is rejected.
            if (*n >= 0xDC00 && *n <= 0xDFFF)
                return unexpected(error("lone leading surrogate in hex escape"));
            // Units outside the surrogate range are whole code points.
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
            append_utf8(*out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) +
                                  0x10000u);
            return Ok{};
        }
        default:
            return unexpected(error("invalid escape"));
    }
    if (out) *out += plain;
    return Ok{};
}

// After the opening quotation mark.
ReadResult<Ok> JsonTextSource::parse_str(std::string* out) {
    // Consumes up to and including the closing quote; when out is null, the text is only checked.
    for (;;) {
        if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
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
        // Raw bytes below 0x20 must be escaped, so a literal newline inside a string fails.
        if (c < 0x20) {
            ++i_;
            return unexpected(
                error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Other bytes, including multi-byte UTF-8, are copied as they are and not validated.
        if (out) *out += static_cast<char>(c);
        ++i_;
    }
}

// A value stands where another type belongs: take in a scalar to name it, leave a container.
ReadError JsonTextSource::invalid_type(std::string_view expect) {
    // If the scalar itself is malformed, its parse error is returned instead of a type error; for
    // example, "nul" reports an ident error.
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
            found = "string " + quoted_for_message(text);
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

// Only a quoted string is accepted; any other value becomes a type error that names what was
// found.
ReadResult<std::string> JsonTextSource::read_string() {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '"') return unexpected(invalid_type("a string"));
    ++i_;
    std::string out;
    if (auto r = parse_str(&out); !r) return pass(std::move(r));
    return out;
}

ReadResult<bool> JsonTextSource::read_bool() {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c == 't' || c == 'f') {
        ++i_;
        if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return pass(std::move(r));
        return c == 't';
    }
    return unexpected(invalid_type("a boolean"));
}

// Accepts a non-negative integer no greater than max. For max 255, "300" is an invalid value, "-1"
// is an invalid value, and "1.5" is an invalid type.
ReadResult<std::uint64_t> JsonTextSource::read_unsigned(std::uint64_t max,
                                                        std::string_view expect) {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expect));
    if (c == '-') ++i_;
    auto n = parse_number(c != '-');
    if (!n) return pass(std::move(n));
    // A leading minus always yields Signed or Float, so a negative integer is never read as in
    // range.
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

// Returns false without consuming anything when the next value is not null, so the caller can go
// on to read the value.
ReadResult<bool> JsonTextSource::take_null() {
    if (peek_ws() != 'n') return false;
    ++i_;
    if (auto r = parse_ident("ull"); !r) return pass(std::move(r));
    return true;
}

// A record may be an object or an array, and the caller reads its fields by key or by position to
// match.
ReadResult<RecordShape> JsonTextSource::begin_record(std::string_view expect) {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '[' && c != '{') return unexpected(invalid_type(expect));
    ++i_;
    // first_ holds one flag per open container; the flag stays true until the first key or element
    // is taken, and the comma rules depend on it.
    first_.push_back(true);
    return c == '{' ? RecordShape::Object : RecordShape::Array;
}

ReadResult<Ok> JsonTextSource::begin_array(std::string_view expect) {
    const int c = peek_ws();
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (c != '[') return unexpected(invalid_type(expect));
    ++i_;
    first_.push_back(true);
    return Ok{};
}

// Returns an empty optional at the closing brace without consuming it; end_object consumes it.
ReadResult<std::optional<std::string>> JsonTextSource::next_key() {
    int c = peek_ws();
    if (c == '}') return std::optional<std::string>{};
    // A comma is only valid after a member that was already read; in `{"a":1,}` the brace after
    // the comma reports "trailing comma".
    if (c == ',' && !first_.back()) {
        ++i_;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first_.back()) return unexpected(peek_error("expected `,` or `}`"));
        first_.back() = false;
    } else {
        return unexpected(peek_error("EOF while parsing an object"));
    }
    if (c == '"') {
        ++i_;
        std::string key;
        if (auto r = parse_str(&key); !r) return pass(std::move(r));
        return std::optional<std::string>(std::move(key));
    }
    if (c == '}') return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    return unexpected(peek_error("key must be a string"));
}

// Consumes the colon between a key and its value.
ReadResult<Ok> JsonTextSource::enter_value() {
    const int c = peek_ws();
    if (c == ':') {
        ++i_;
        return Ok{};
    }
    if (c < 0) return unexpected(peek_error("EOF while parsing an object"));
    return unexpected(peek_error("expected `:`"));
}

// Usually reached with the closing brace next; the other branches arise when read_record closes a
// container after its body failed.
ReadResult<Ok> JsonTextSource::end_object() {
    // The flag is popped before any check, so it is popped even when this call fails.
    first_.pop_back();
    const int c = peek_ws();
    if (c == '}') {
        ++i_;
        return Ok{};
    }
    // A comma here means a member stayed unread, as happens after a failed body.
    if (c == ',') return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing an object"));
    return unexpected(peek_error("trailing characters"));
}

// Returns false at the closing bracket without consuming it; a true result leaves the source at
// the element's first byte.
ReadResult<bool> JsonTextSource::next_element() {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first_.back()) {
        ++i_;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first_.back()) return unexpected(peek_error("expected `,` or `]`"));
        first_.back() = false;
    } else {
        return unexpected(peek_error("EOF while parsing a list"));
    }
    if (c == ']') return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    return true;
}

// The flag is popped first, as in end_object.
ReadResult<Ok> JsonTextSource::end_array() {
    first_.pop_back();
    const int c = peek_ws();
    if (c == ']') {
        ++i_;
        return Ok{};
    }
    // Tells a trailing comma apart from surplus elements, such as extra values after the last
    // field of a record read as an array.
    if (c == ',') {
        ++i_;
        if (peek_ws() == ']') return unexpected(peek_error("trailing comma"));
        return unexpected(peek_error("trailing characters"));
    }
    if (c < 0) return unexpected(peek_error("EOF while parsing a list"));
    return unexpected(peek_error("trailing characters"));
}

// Checks a number's syntax without converting it; it is called after any minus sign has been
// taken.
ReadResult<Ok> JsonTextSource::ignore_number() {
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
ReadResult<Ok> JsonTextSource::skip_value() {
    // open holds '[' or '{' for each container entered and not yet closed.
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
                return unexpected(peek_error("expected value"));
        }
        // A scalar outside any container is the whole value.
        if (open.empty()) return Ok{};
        // After an opening bracket: an empty container may close at once. After a value: a
        // comma leads to the next element, or brackets close.
        bool accept_comma = !opened;
        // Tracing `[1,{"a":[]}]`: each bracket is pushed, the 1 is taken as a value, the comma
        // breaks out to read the object's key, and the closing brackets then pop one by one until
        // open is empty.
        for (;;) {
            const int d = peek_ws();
            const char frame = open.back();
            if (d == ',' && accept_comma) {
                ++i_;
                break;
            }
            // A closing bracket must match the innermost open one; after a close, a comma may
            // follow again.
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
            if (accept_comma)
                return unexpected(
                    peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            break;
        }
        // Inside an object, each member other than one just closed needs a string key and a colon
        // before its value.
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

// Succeeds only if nothing but whitespace remains after the last value.
ReadResult<Ok> JsonTextSource::finish() {
    if (peek_ws() >= 0) return unexpected(peek_error("trailing characters"));
    return Ok{};
}

// ---- value source --------------------------------------------------------------------------

ReadResult<std::string> JsonValueSource::read_string() {
    // Reads the value current_ points at; failures carry no position of their own.
    if (!current_->is_string())
        return read_fail(invalid_type_text(describe_json_value(*current_), "a string"));
    return current_->get<std::string>();
}

ReadResult<bool> JsonValueSource::read_bool() {
    if (!current_->is_boolean())
        return read_fail(invalid_type_text(describe_json_value(*current_), "a boolean"));
    return current_->get<bool>();
}

ReadResult<std::uint64_t> JsonValueSource::read_unsigned(std::uint64_t max,
                                                         std::string_view expect) {
    const auto& v = *current_;
    // Non-negative integers stored as signed count as unsigned, so both storage forms are read the
    // same way.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) return read_fail(invalid_value_text(describe_json_value(v), expect));
        return n;
    }
    if (v.is_number_integer()) return read_fail(invalid_value_text(describe_json_value(v), expect));
    return read_fail(invalid_type_text(describe_json_value(v), expect));
}

// Never consumes anything: it only reports whether current_ is null.
ReadResult<bool> JsonValueSource::take_null() { return current_->is_null(); }

ReadResult<RecordShape> JsonValueSource::begin_record(std::string_view expect) {
    if (current_->is_object()) {
        // The frame keeps the container, an iterator over its members and an element index;
        // objects use the iterator and arrays use the index.
        frames_.push_back({current_, current_->begin(), 0});
        return RecordShape::Object;
    }
    if (current_->is_array()) {
        frames_.push_back({current_, current_->begin(), 0});
        return RecordShape::Array;
    }
    return read_fail(invalid_type_text(describe_json_value(*current_), expect));
}

ReadResult<Ok> JsonValueSource::begin_array(std::string_view expect) {
    if (!current_->is_array())
        return read_fail(invalid_type_text(describe_json_value(*current_), expect));
    frames_.push_back({current_, current_->begin(), 0});
    return Ok{};
}

ReadResult<std::optional<std::string>> JsonValueSource::next_key() {
    auto& f = frames_.back();
    // At the end of the members it returns an empty optional, which ends read_record's loop.
    if (f.it == f.container->end()) return std::optional<std::string>{};
    std::optional<std::string> key = f.it.key();
    // The member's value waits in pending_ until enter_value makes it current.
    pending_ = &f.it.value();
    ++f.it;
    return key;
}

ReadResult<Ok> JsonValueSource::enter_value() {
    current_ = pending_;
    return Ok{};
}

// Has nothing to do, because next_key already moved the iterator past the member.
ReadResult<Ok> JsonValueSource::skip_value() { return Ok{}; }

ReadResult<Ok> JsonValueSource::end_object() {
    frames_.pop_back();
    return Ok{};
}

ReadResult<bool> JsonValueSource::next_element() {
    auto& f = frames_.back();
    if (f.index >= f.container->size()) return false;
    // current_ points into the tree, so the tree must outlive the reading.
    current_ = &(*f.container)[f.index++];
    return true;
}

ReadResult<Ok> JsonValueSource::end_array() {
    // The frame is copied before it is popped, because its count is still needed.
    const Frame f = frames_.back();
    frames_.pop_back();
    // Elements left unread, such as surplus elements of a record read as an array, fail with the
    // array's full size.
    if (f.index < f.container->size())
        return read_fail(invalid_length_text(f.container->size(), "fewer elements in array"));
    return Ok{};
}

}  // namespace brannox::app
