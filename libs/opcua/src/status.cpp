/*
 * Turns 32-bit OPC UA status codes into readable text. The top 16 bits are looked up by binary
 * search in a table built from status_names.inc; a static_assert checks at compile time that the
 * table is sorted, which lower_bound needs. Codes not in the table fall back to hex. Flag names
 * taken from the low 16 bits are then appended, with the data-value flags added only when the
 * info-type bits select them.
 */
#include "brannox/opcua/status.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace brannox::opcua {
namespace {

struct NamedCode {
    StatusCode code;
    std::string_view name;
};

// Generated from the standard's list of status codes; sorted by code.
constexpr NamedCode kNames[] = {
#include "status_names.inc"
};

static_assert(std::is_sorted(std::begin(kNames), std::end(kNames),
                             [](const NamedCode& a, const NamedCode& b) {
                                 return a.code < b.code;
                             }));

}  // namespace

std::optional<std::string_view> status_name(StatusCode code) {
    // The low 16 bits hold flags, not identity, so 0x80AB0412 and 0x80AB0000 look up the same
    // entry.
    const StatusCode sub = code & 0xFFFF0000u;
    auto it = std::lower_bound(std::begin(kNames), std::end(kNames), sub,
                               [](const NamedCode& n, StatusCode c) { return n.code < c; });
    if (it == std::end(kNames) || it->code != sub) return std::nullopt;
    return it->name;
}

std::string status_text(StatusCode code) {
    // Zero is answered without a lookup and never gets flags.
    if (code == 0) return "Good";
    std::string out;
    if (auto name = status_name(code)) {
        out = *name;
    } else {
        // Room for "0x", eight hex digits and the terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code & 0xFFFF0000u));
        out = buf;
    }
    auto flag = [&out](std::string_view name) {
        out += ", ";
        out += name;
    };
    if (code & 0x8000u) flag("StructureChanged");
    if (code & 0x4000u) flag("SemanticsChanged");
    // The remaining flags mean something only when the info type says "data value".
    if (((code >> 10) & 0x3u) == 1) {
        switch ((code >> 8) & 0x3u) {
            case 1:
                flag("LimitLow");
                break;
            case 2:
                flag("LimitHigh");
                break;
            case 3:
                flag("LimitConstant");
                break;
        }
        if (code & 0x80u) flag("Overflow");
        if (code & 0x10u) flag("MultiValue");
        if (code & 0x08u) flag("ExtraData");
        if (code & 0x04u) flag("Partial");
        // A value of 3 in the low two bits appends nothing.
        switch (code & 0x3u) {
            case 1:
                flag("Calculated");
                break;
            case 2:
                flag("Interpolated");
                break;
        }
    }
    return out;
}

// Adds the detail after a colon only when the detail is not empty.
std::string StatusError::text() const {
    std::string out = status_text(code);
    if (!detail.empty()) out += ": " + detail;
    return out;
}

}  // namespace brannox::opcua
