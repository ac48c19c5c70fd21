/*
 * Builds and parses the byte frames of EtherNet/IP encapsulation and of CIP Read Tag and Write Tag
 * messages, all little-endian. A request is built from the inside out: build_read_tag_request or
 * build_write_tag_request makes the CIP message from a symbolic path (and, for writes, the value
 * from encode_cip_value), send_rr_data_payload wraps it in two SendRRData items, and
 * encapsulation_header puts the 24-byte header in front. Replies go the other way:
 * parse_encapsulation_header, then parse_send_rr_data_body to lift out the CIP reply, then
 * parse_read_tag_response or parse_write_tag_response, which check service and status and hand a
 * read's type byte and data to decode_cip_value. The only shared state is the sender-context
 * counter that every header draws from.
 */
#include "brannox/enip/cip.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>

#include "brannox/utf8.hpp"

namespace brannox::enip {
namespace {

// Source of the 64-bit sender context stamped into each header; it starts at 1 and each call to
// encapsulation_header takes the next value, so no two headers built in this process share a
// context while the counter does not wrap.
std::atomic<std::uint64_t> g_sender_context{1};

// Appends the low 16 bits of v, low byte first; the parameter is 32 bits wide so put32 can pass
// its upper half, and any bits above 16 are dropped.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Four little-endian bytes, written as the low half and then the high half.
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v);
    put16(out, v >> 16);
}
// Span indexing is unchecked here, so every caller proves that at + 1 is in range before calling.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Combines two 16-bit halves, low half first; callers ensure that at + 3 is in range.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return get16(b, at) | (std::uint32_t{get16(b, at + 2)} << 16);
}

// Only the low byte is printed, so 0x1A4 gives "0xA4".
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

// Service, path size in words, the symbolic path.
Bytes request_head(std::uint8_t service, std::string_view name) {
    Bytes path = build_symbolic_path(name);
    Bytes out;
    out.reserve(path.size() + 16);
    out.push_back(service);
    // Counts 16-bit words, which is exact because build_symbolic_path always returns an even byte
    // count; for "I5" the path is 91 02 49 35, four bytes, so this byte is 0x02.
    out.push_back(static_cast<std::uint8_t>(path.size() / 2));
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

// The general status check shared by both replies; `accept_partial` lets 0x06 through.
Result<Ok> check_reply(std::span<const std::uint8_t> reply, std::uint8_t expected, const char* service,
                       bool accept_partial) {
    // Callers have already checked that the reply holds at least four bytes, since bytes 0, 2 and
    // 3 are read unchecked. The expected service is the request's service with the high bit set:
    // 0xCC answers read 0x4C, and 0xCD answers write 0x4D.
    if (reply[0] != expected) return fail("Unexpected CIP service reply: " + hex2(reply[0]));
    const std::uint8_t status = reply[2];
    // Any nonzero status fails, except 0x06 when accept_partial is set; reads set it and writes do
    // not, so CD 00 06 00 is a write error.
    if (status != 0 && !(accept_partial && status == 0x06)) {
        // A reply of exactly four bytes reports ext 0x00 whatever byte 3 holds: CC 00 04 02 gives
        // "ext=0x00", while CC 00 04 01 00 gives "ext=0x01".
        const std::uint8_t ext = reply.size() == 4 ? 0 : reply[3];
        return fail(std::string("CIP ") + service + " error: status=" + hex2(status) + ", ext=" + hex2(ext));
    }
    return Ok{};
}

}  // namespace

// Renders a value as its kind and contents for logs and test messages. Floats go through
// std::to_string and so show six decimals (2.5 gives "Real(2.500000)"). Byte vectors show as
// space-separated two-digit hex, and an empty one shows as "Raw()".
std::string debug_text(const CipValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return std::string("Bool(") + (v ? "true" : "false") + ")";
            else if constexpr (std::is_same_v<T, std::int8_t>) return "Sint(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, std::int16_t>) return "Int(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, std::int32_t>) return "Dint(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, float>) return "Real(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, std::string>) return "String(\"" + v + "\")";
            else {
                std::string s = "Raw(";
                for (std::size_t i = 0; i < v.size(); ++i) {
                    char buf[4];
                    std::snprintf(buf, sizeof buf, "%02X", v[i]);
                    s += (i ? " " : "") + std::string(buf);
                }
                return s + ")";
            }
        },
        value.v);
}

// Lays out command, body length, session handle, a zero status, the sender context as two
// little-endian 32-bit words and zero options, then the data. The length field keeps only the low
// 16 bits of data.size().
Bytes encapsulation_header(std::uint16_t command, std::uint32_t session, std::span<const std::uint8_t> data) {
    // Relaxed ordering is enough, because only the uniqueness of each fetched value matters, not
    // its order against other memory.
    const std::uint64_t context = g_sender_context.fetch_add(1, std::memory_order_relaxed);
    Bytes f;
    f.reserve(kHeaderSize + data.size());
    put16(f, command);
    put16(f, static_cast<std::uint32_t>(data.size()));
    put32(f, session);
    put32(f, 0);
    put32(f, static_cast<std::uint32_t>(context));
    put32(f, static_cast<std::uint32_t>(context >> 32));
    put32(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Reverses encapsulation_header field by field; the span's fixed extent carries the header size,
// so no bounds checks are made here.
EncapsulationHeader parse_encapsulation_header(std::span<const std::uint8_t, kHeaderSize> h) {
    EncapsulationHeader e;
    e.command = get16(h, 0);
    e.length = get16(h, 2);
    e.session = get32(h, 4);
    e.status = get32(h, 8);
    e.context = get32(h, 12) | (std::uint64_t{get32(h, 16)} << 32);
    e.options = get32(h, 20);
    return e;
}

// Zero interface handle and time-out, then two items: an empty null-address item and an
// unconnected-data item whose 16-bit length is the request size. parse_send_rr_data_body reads
// replies by this same layout.
Bytes send_rr_data_payload(std::span<const std::uint8_t> request) {
    Bytes d;
    d.reserve(16 + request.size());
    put32(d, 0);       // interface handle
    put16(d, 0);       // time-out
    put16(d, 2);       // item count
    put16(d, 0x0000);  // null address item
    put16(d, 0);
    put16(d, 0x00B2);  // unconnected data item
    put16(d, static_cast<std::uint32_t>(request.size()));
    d.insert(d.end(), request.begin(), request.end());
    return d;
}

// Reply offsets: the first item's length is at 10 and its data starts at 12; the second item's
// length is at first + 14 and its data at first + 16. With first = 0 and B2 00 02 00 CD 00 after
// the twelve-byte prefix, the result is CD 00. Item types and the item count are read past, not
// compared.
Result<Bytes> parse_send_rr_data_body(std::span<const std::uint8_t> body) {
    // Lengths are added in full width: two 16-bit lengths must not wrap to a small offset.
    if (body.size() < 12) return fail("SendRRData response too short");
    const std::size_t first = get16(body, 10);
    // With first = 0xFFF4, a 16-bit sum would wrap to 4, but in size_t it is 65540, so a short
    // body fails here.
    if (body.size() < first + 16) return fail("No data item in SendRRData response");
    const std::size_t second = get16(body, first + 14);
    // second is at most 65535, so this sum cannot overflow size_t.
    if (body.size() < first + 16 + second) return fail("Data item truncated in SendRRData response");
    auto data = body.subspan(first + 16, second);
    return Bytes(data.begin(), data.end());
}

// Symbolic segment: 0x91, a length, the name bytes, and one zero pad byte when the length is odd,
// so the path is whole 16-bit words. Names under 256 bytes take a one-byte length; longer ones
// take a zero byte and then a 16-bit length. A 301-byte name therefore starts 91 00 2D 01 and
// totals 306 bytes.
Bytes build_symbolic_path(std::string_view name) {
    Bytes p;
    p.reserve(name.size() + 6);
    p.push_back(0x91);
    if (name.size() < 256) {
        p.push_back(static_cast<std::uint8_t>(name.size()));
    } else {
        p.push_back(0x00);
        put16(p, static_cast<std::uint32_t>(name.size()));
    }
    p.insert(p.end(), name.begin(), name.end());
    if (name.size() % 2 == 1) p.push_back(0x00);
    return p;
}

// "I5" with count 1 gives 4C 02 91 02 49 35 01 00.
Bytes build_read_tag_request(std::string_view name, std::uint16_t count) {
    Bytes r = request_head(0x4C, name);
    put16(r, count);
    return r;
}

// The value is encoded first because its type code goes between the path and the element count;
// the encoded bytes follow the count.
Bytes build_write_tag_request(std::string_view name, const CipValue& value, std::uint16_t count) {
    const EncodedValue e = encode_cip_value(value);
    Bytes r = request_head(0x4D, name);
    put16(r, e.type);
    put16(r, count);
    r.insert(r.end(), e.bytes.begin(), e.bytes.end());
    return r;
}

// Maps each kind to a type code and wire bytes. BOOL is 0xFF or 0x00 and SINT is one byte, both
// zero-padded to four bytes. INT takes two bytes and DINT four. REAL is the float's bit pattern
// via bit_cast, so 1.5f gives 00 00 C0 3F. Byte vectors go out as DWORD, padded with zeros to at
// least four bytes but never cut.
EncodedValue encode_cip_value(const CipValue& value) {
    EncodedValue e;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                e = {kBool, {static_cast<std::uint8_t>(v ? 0xFF : 0x00), 0, 0, 0}};
            } else if constexpr (std::is_same_v<T, std::int8_t>) {
                e = {kSint, {static_cast<std::uint8_t>(v), 0, 0, 0}};
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                e.type = kInt;
                put16(e.bytes, static_cast<std::uint16_t>(v));
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                e.type = kDint;
                put32(e.bytes, static_cast<std::uint32_t>(v));
            } else if constexpr (std::is_same_v<T, float>) {
                e.type = kReal;
                put32(e.bytes, std::bit_cast<std::uint32_t>(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Keeps at most 82 characters and zero-fills the block to 88 bytes. One hundred
                // 'a's send length 82, with the last character at index 85 and bytes 86 and 87
                // zero; an empty string sends 88 zero bytes.
                e.type = kString;
                const std::size_t n = std::min<std::size_t>(v.size(), 82);
                put32(e.bytes, static_cast<std::uint32_t>(n));
                e.bytes.insert(e.bytes.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
                e.bytes.resize(88, 0x00);
            } else {
                e.type = kDword;
                e.bytes = v;
                if (e.bytes.size() < 4) e.bytes.resize(4, 0x00);
            }
        },
        value.v);
    return e;
}

// Each fixed-width type needs at least its width and ignores any extra bytes. LINT and DWORD come
// back as raw bytes of that width, and an unknown code returns all the data raw, even when there
// is none.
Result<CipValue> decode_cip_value(std::uint8_t type, std::span<const std::uint8_t> data) {
    switch (type) {
        case kBool:
            // Any nonzero first byte reads as true.
            if (data.empty()) return fail("No data for BOOL");
            return CipValue::boolean(data[0] != 0);
        case kSint:
            if (data.empty()) return fail("No data for SINT");
            return CipValue::sint(static_cast<std::int8_t>(data[0]));
        case kInt:
            if (data.size() < 2) return fail("Not enough data for INT");
            return CipValue::int16(static_cast<std::int16_t>(get16(data, 0)));
        case kDint:
            if (data.size() < 4) return fail("Not enough data for DINT");
            return CipValue::dint(static_cast<std::int32_t>(get32(data, 0)));
        case kLint:
            if (data.size() < 8) return fail("Not enough data for LINT");
            return CipValue::raw(Bytes(data.begin(), data.begin() + 8));
        case kReal:
            if (data.size() < 4) return fail("Not enough data for REAL");
            return CipValue::real(std::bit_cast<float>(get32(data, 0)));
        case kString: {
            if (data.size() < 4) return fail("Not enough data for STRING header");
            // The announced length is a full 32 bits: cut it to what arrived, never beyond.
            const std::size_t n = std::min<std::size_t>(get32(data, 0), data.size() - 4);
            return CipValue::string(utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()) + 4, n)));
        }
        case kDword:
            if (data.size() < 4) return fail("Not enough data for DWORD");
            return CipValue::raw(Bytes(data.begin(), data.begin() + 4));
        default:
            return CipValue::raw(Bytes(data.begin(), data.end()));
    }
}

// Type code at byte 4 and data from byte 6; byte 5 is skipped, so only the low byte of the type is
// used. The size check comes first because check_reply reads up to index 3 unchecked. Status 0x06
// is passed on to decoding.
Result<CipValue> parse_read_tag_response(std::span<const std::uint8_t> reply) {
    if (reply.size() < 4) return fail("Read tag response too short (" + std::to_string(reply.size()) + " bytes)");
    if (auto r = check_reply(reply, 0xCC, "Read Tag", true); !r) return fail(std::move(r.error()));
    if (reply.size() < 6) return fail("Read tag response missing type/data");
    return decode_cip_value(reply[4], reply.subspan(6));
}

// A write reply carries no data, so only its size, service and status are checked, and 0x06 counts
// as an error here.
Result<Ok> parse_write_tag_response(std::span<const std::uint8_t> reply) {
    if (reply.size() < 4) return fail("Write tag response too short");
    return check_reply(reply, 0xCD, "Write Tag", false);
}

}  // namespace brannox::enip
