// The display text of a gRPC status, as the commands pass it on to the user.

#include <cstdio>

#include "brannox/grpc/client.hpp"
#include "brannox/stc/value.hpp"
#include "brannox/utf8.hpp"

namespace brannox::rpc {

namespace {

constexpr const char* kCodeNames[] = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

void hex_escape(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    const std::size_t n = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
    if (n == 0 || n > s.size()) return 0;
    return is_valid_utf8(s.substr(0, n)) ? n : 0;
}

// A text in double quotes: quote, backslash and control characters escaped, other characters
// kept, and bytes that are not UTF-8 written as \xNN.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        if (n == 0) {
            hex_escape(out, static_cast<unsigned char>(s[0]));
            s.remove_prefix(1);
            continue;
        }
        const auto c = static_cast<unsigned char>(s[0]);
        if (n == 1) {
            stc::append_debug_byte(out, c);
        } else if (c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) {
            // C1 control characters (U+0080 to U+009F).
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[1]));
            out += buf;
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

// A byte string literal: printable ASCII kept, everything else escaped.
std::string byte_string(std::string_view s) {
    std::string out = "b\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The named escapes and printable ASCII as in a text; other bytes as \xNN.
        const bool named = c == '\n' || c == '\r' || c == '\t' || c == '\0';
        if ((c < 0x20 && !named) || c >= 0x7F)
            hex_escape(out, c);
        else
            stc::append_debug_byte(out, c);
    }
    return out + "\"";
}

}  // namespace

const char* status_code_name(int code) {
    if (code < 0 || code > 16) return "Unknown";
    return kCodeNames[code];
}

std::string status_display(const RpcStatus& status) {
    std::string out = "status: ";
    out += status_code_name(status.code);
    out += ", message: " + quoted(status.message);
    out += ", details: " + byte_string(status.details);
    out += ", metadata: {";
    bool first = true;
    for (auto& [name, value] : status.metadata) {
        if (!first) out += ", ";
        first = false;
        out += quoted(name) + ": " + quoted(value);
    }
    return out + "}";
}

}  // namespace brannox::rpc
