/*
 * Implements the little-endian binary encoding of the client stack's values, the Variant
 * constructors, the security mode names and the current time as a DateTime. Encoder builds
 * everything from single bytes appended to out_, so every multi-byte value goes out least
 * significant byte first. Decoder reads from data_ at pos_ through take(), which throws
 * DecodeFailure as soon as a read would pass the end; a bad mask or encoding byte throws the same
 * way. Structured values are read in full to stay in step with the stream, but only their type is
 * kept. A depth counter shared by variants, data values and diagnostic infos bounds the recursion
 * between them.
 */
#include "brannox/opcua/binary.hpp"

#include <bit>
#include <chrono>
#include <cstring>

namespace brannox::opcua {

// ---- types ------------------------------------------------------------------------------------

std::string_view security_mode_name(MessageSecurityMode mode) {
    // The default branch covers Invalid and any number outside the four enumerators, for example a
    // mode cast from an unchecked integer.
    switch (mode) {
        case MessageSecurityMode::None:
            return "None";
        case MessageSecurityMode::Sign:
            return "Sign";
        case MessageSecurityMode::SignAndEncrypt:
            return "SignAndEncrypt";
        default:
            return "Invalid";
    }
}

// The flag is kept as 0 or 1 in int_value; the encoder writes it back by testing int_value != 0.
Variant Variant::boolean(bool v) {
    Variant out;
    out.type = BuiltinType::Boolean;
    out.int_value = v ? 1 : 0;
    return out;
}
// The value is stored as given; the encoder later keeps only the low bytes of the type's width, so
// range checks belong to the caller.
Variant Variant::signed_int(BuiltinType type, std::int64_t v) {
    Variant out;
    out.type = type;
    out.int_value = v;
    return out;
}
Variant Variant::unsigned_int(BuiltinType type, std::uint64_t v) {
    Variant out;
    out.type = type;
    out.uint_value = v;
    return out;
}
Variant Variant::real(BuiltinType type, double v) {
    Variant out;
    out.type = type;
    out.real_value = v;
    return out;
}
// string_value is always present here, so an empty text goes out as a zero-length string and never
// as the null string.
Variant Variant::string(std::string v) {
    Variant out;
    out.type = BuiltinType::String;
    out.string_value = std::move(v);
    return out;
}

// The constant is 11644473600 s times 10^7 ticks per second, so the Unix epoch itself gives
// 116444736000000000; the division by 100 drops sub-tick nanoseconds.
std::int64_t now_datetime() {
    // 1601-01-01 to 1970-01-01: 11644473600 seconds.
    constexpr std::int64_t kEpochTicks = 116444736000000000LL;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// ---- encoder ----------------------------------------------------------------------------------

void Encoder::u16(std::uint16_t v) {
    // Low byte first: 0x1234 goes out as 0x34, 0x12.
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
}
void Encoder::u32(std::uint32_t v) {
    // Byte i carries bits 8i to 8i+7, so 0x80AE0000 goes out as 00 00 AE 80.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Encoder::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The IEEE bit pattern is sent unchanged, in the same byte order as an integer of its width.
void Encoder::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void Encoder::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void Encoder::string(std::string_view v) {
    // An Int32 length prefix followed by the raw bytes, with no terminator.
    i32(static_cast<std::int32_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}
void Encoder::optional_string(const std::optional<std::string>& v) {
    // An absent value becomes the null string, which Decoder::string reads back as nothing.
    if (v) {
        string(*v);
    } else {
        null_string();
    }
}
void Encoder::byte_string(std::span<const std::uint8_t> v) {
    i32(static_cast<std::int32_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}

void Encoder::node_id(const NodeId& id) {
    // Numeric ids take the shortest form that fits: ns 0 with id up to 255 uses two bytes, ns up
    // to 255 with id up to 65535 uses four, anything else the full form. For example, ns=2;i=1001
    // gives 01 02 E9 03.
    switch (id.kind) {
        case NodeId::Kind::Numeric:
            if (id.namespace_index == 0 && id.numeric <= 0xFF) {
                u8(0x00);
                u8(static_cast<std::uint8_t>(id.numeric));
            } else if (id.namespace_index <= 0xFF && id.numeric <= 0xFFFF) {
                u8(0x01);
                u8(static_cast<std::uint8_t>(id.namespace_index));
                u16(static_cast<std::uint16_t>(id.numeric));
            } else {
                u8(0x02);
                u16(id.namespace_index);
                u32(id.numeric);
            }
            return;
        case NodeId::Kind::String:
            u8(0x03);
            u16(id.namespace_index);
            string(id.text);
            return;
        case NodeId::Kind::Guid:
            u8(0x04);
            u16(id.namespace_index);
            // The Guid's bytes go out as they stand, with no length prefix, so text must hold
            // exactly 16 bytes, as Decoder::node_id stores them.
            out_.insert(out_.end(), id.text.begin(), id.text.end());
            return;
        case NodeId::Kind::Opaque:
            u8(0x05);
            u16(id.namespace_index);
            string(id.text);
            return;
    }
}

void Encoder::localized_text(std::string_view text) {
    // Mask 0x02 marks a text without a locale.
    u8(0x02);  // text only
    string(text);
}

void Encoder::empty_extension_object(const NodeId& type) {
    // Encoding byte 0 means the object carries no body after its type id.
    node_id(type);
    u8(0x00);
}

void Encoder::variant(const Variant& v) {
    // The encoding byte is the bare type id, without the array bits, so only scalars are written.
    u8(static_cast<std::uint8_t>(v.type));
    switch (v.type) {
        case BuiltinType::Null:
            return;
        case BuiltinType::Boolean:
            return boolean(v.int_value != 0);
        case BuiltinType::SByte:
            return u8(static_cast<std::uint8_t>(v.int_value));
        case BuiltinType::Byte:
            return u8(static_cast<std::uint8_t>(v.uint_value));
        case BuiltinType::Int16:
            return u16(static_cast<std::uint16_t>(v.int_value));
        case BuiltinType::UInt16:
            return u16(static_cast<std::uint16_t>(v.uint_value));
        case BuiltinType::Int32:
            return i32(static_cast<std::int32_t>(v.int_value));
        case BuiltinType::UInt32:
            return u32(static_cast<std::uint32_t>(v.uint_value));
        case BuiltinType::Int64:
        case BuiltinType::DateTime:
            return i64(v.int_value);
        case BuiltinType::UInt64:
            return u64(v.uint_value);
        case BuiltinType::Float:
            return f32(static_cast<float>(v.real_value));
        case BuiltinType::Double:
            return f64(v.real_value);
        case BuiltinType::String:
            return optional_string(v.string_value);
        case BuiltinType::NodeId:
            return node_id(v.node_id);
        case BuiltinType::StatusCode:
            return u32(static_cast<std::uint32_t>(v.uint_value));
        // The last byte in out_ is the type byte written at the top of this method, so setting it
        // to 0 leaves a Null with no body.
        default:
            // The client writes only the simple types; anything else goes out as Null.
            out_.back() = 0;
            return;
    }
}

void Encoder::data_value(const DataValue& v) {
    // Mask bits: 0x01 value, 0x02 status, 0x04 source time, 0x08 server time, and the fields
    // follow in that order. A Good status is left out unless encode_status is set, so a value with
    // a source time gives mask 0x05.
    std::uint8_t mask = 0;
    if (v.value) mask |= 0x01;
    const bool with_status = v.status != status::Good || v.encode_status;
    if (with_status) mask |= 0x02;
    if (v.source_timestamp) mask |= 0x04;
    if (v.server_timestamp) mask |= 0x08;
    u8(mask);
    if (v.value) variant(*v.value);
    if (with_status) u32(v.status);
    if (v.source_timestamp) i64(*v.source_timestamp);
    if (v.server_timestamp) i64(*v.server_timestamp);
}

// ---- decoder ----------------------------------------------------------------------------------

struct Decoder::DepthGuard {
    // Every nested variant, data value or diagnostic info raises the depth, so deep nesting fails
    // with DecodeFailure before it can exhaust the stack; the destructor lowers it again on the
    // way out.
    explicit DepthGuard(Decoder& d) : d_(d) {
        if (++d_.depth_ > kMaxDepth) throw DecodeFailure{"nesting too deep"};
    }
    ~DepthGuard() { --d_.depth_; }
    Decoder& d_;
};

const std::uint8_t* Decoder::take(std::size_t n) {
    // The bounds check comes before the pointer is formed; the pointer stays valid only as long as
    // the bytes behind data_.
    if (n > remaining()) throw DecodeFailure{"message ends early"};
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
}

void Decoder::skip(std::size_t n) { take(n); }

std::uint8_t Decoder::u8() { return *take(1); }
std::uint16_t Decoder::u16() {
    const auto* p = take(2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Decoder::u32() {
    const auto* p = take(4);
    std::uint32_t v = 0;
    // The loop starts from the most significant byte p[3], so the bytes 00 00 AE 80 give
    // 0x80AE0000.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t Decoder::u64() {
    const auto* p = take(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
float Decoder::f32() { return std::bit_cast<float>(u32()); }
double Decoder::f64() { return std::bit_cast<double>(u64()); }

std::optional<std::string> Decoder::string() {
    // Length -1 is the null string and gives nothing; any other negative length is refused, and
    // take() refuses a length past the end.
    const std::int32_t n = i32();
    if (n == -1) return std::nullopt;
    if (n < 0) throw DecodeFailure{"negative length"};
    const auto* p = take(static_cast<std::size_t>(n));
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::size_t Decoder::array_length() {
    // The null array, length -1, counts as empty.
    const std::int32_t n = i32();
    if (n == -1) return 0;
    if (n < 0) throw DecodeFailure{"negative array length"};
    // Every element takes at least one byte: a longer count cannot be honest.
    if (static_cast<std::size_t>(n) > remaining()) throw DecodeFailure{"array length past the end"};
    return static_cast<std::size_t>(n);
}

NodeId Decoder::node_id() {
    // The low six bits pick one of the six forms written by Encoder::node_id; the top bits are
    // checked only after the id is read.
    const std::uint8_t encoding = u8();
    NodeId id;
    switch (encoding & 0x3F) {
        case 0x00:
            id.numeric = u8();
            break;
        case 0x01:
            id.namespace_index = u8();
            id.numeric = u16();
            break;
        case 0x02:
            id.namespace_index = u16();
            id.numeric = u32();
            break;
        case 0x03:
            id.namespace_index = u16();
            id.kind = NodeId::Kind::String;
            id.text = string_or_empty();
            break;
        case 0x04: {
            id.namespace_index = u16();
            id.kind = NodeId::Kind::Guid;
            const auto* p = take(16);
            id.text.assign(reinterpret_cast<const char*>(p), 16);
            break;
        }
        case 0x05:
            id.namespace_index = u16();
            id.kind = NodeId::Kind::Opaque;
            id.text = string_or_empty();
            break;
        default:
            throw DecodeFailure{"unknown NodeId encoding"};
    }
    // The two top bits belong to an ExpandedNodeId; a plain NodeId must not carry them.
    if (encoding & 0xC0) throw DecodeFailure{"unknown NodeId encoding"};
    return id;
}

void Decoder::expanded_node_id() {
    // Only the stream position matters here: each case skips the fixed part of its form, for
    // example 0x02 skips a 2-byte namespace and a 4-byte id. The namespace URI (0x80) then comes
    // before the server index (0x40).
    const std::uint8_t encoding = u8();
    switch (encoding & 0x3F) {
        case 0x00:
            skip(1);
            break;
        case 0x01:
            skip(3);
            break;
        case 0x02:
            skip(6);
            break;
        case 0x03:
        case 0x05:
            skip(2);
            string();
            break;
        case 0x04:
            skip(18);
            break;
        default:
            throw DecodeFailure{"unknown NodeId encoding"};
    }
    if (encoding & 0x80) string();  // namespace URI
    if (encoding & 0x40) u32();     // server index
}

std::string Decoder::localized_text() {
    // Bit 0x01 is a locale, which is read and dropped; bit 0x02 is the text. Any other bit is
    // refused, and a missing text gives "".
    const std::uint8_t mask = u8();
    if (mask & ~0x03u) throw DecodeFailure{"invalid LocalizedText mask"};
    if (mask & 0x01) string();
    std::string text;
    if (mask & 0x02) text = string_or_empty();
    return text;
}

void Decoder::qualified_name() {
    // A namespace index and a name, both read and dropped.
    u16();
    string();
}

void Decoder::extension_object() {
    // Encodings 1 and 2 both carry a length-prefixed body, which string() skips whichever it is.
    node_id();
    const std::uint8_t encoding = u8();
    if (encoding == 0x00) return;
    if (encoding == 0x01 || encoding == 0x02) {
        string();  // the body, as a ByteString (binary) or an XmlElement
        return;
    }
    throw DecodeFailure{"invalid ExtensionObject encoding"};
}

// Reads one value of the given type; with keep false, as for array elements, it only advances the
// stream. Structured types are always read without keeping anything, and a nested Variant goes
// back through variant() and its depth guard.
void Decoder::scalar_into(Variant& v, BuiltinType type, bool keep) {
    switch (type) {
        case BuiltinType::Null:
            throw DecodeFailure{"Null inside an array"};
        case BuiltinType::Boolean: {
            bool b = boolean();
            if (keep) v.int_value = b ? 1 : 0;
            return;
        }
        case BuiltinType::SByte: {
            auto x = static_cast<std::int8_t>(u8());
            if (keep) v.int_value = x;
            return;
        }
        case BuiltinType::Byte: {
            auto x = u8();
            if (keep) v.uint_value = x;
            return;
        }
        case BuiltinType::Int16: {
            auto x = static_cast<std::int16_t>(u16());
            if (keep) v.int_value = x;
            return;
        }
        case BuiltinType::UInt16: {
            auto x = u16();
            if (keep) v.uint_value = x;
            return;
        }
        case BuiltinType::Int32: {
            auto x = i32();
            if (keep) v.int_value = x;
            return;
        }
        case BuiltinType::UInt32:
        case BuiltinType::StatusCode: {
            auto x = u32();
            if (keep) v.uint_value = x;
            return;
        }
        case BuiltinType::Int64:
        case BuiltinType::DateTime: {
            auto x = i64();
            if (keep) v.int_value = x;
            return;
        }
        case BuiltinType::UInt64: {
            auto x = u64();
            if (keep) v.uint_value = x;
            return;
        }
        case BuiltinType::Float: {
            auto x = f32();
            if (keep) v.real_value = static_cast<double>(x);
            return;
        }
        case BuiltinType::Double: {
            auto x = f64();
            if (keep) v.real_value = x;
            return;
        }
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::XmlElement: {
            auto s = string();
            // ByteString and XmlElement share the length-prefixed form but only a String is kept.
            if (keep && type == BuiltinType::String) v.string_value = std::move(s);
            return;
        }
        case BuiltinType::Guid:
            return guid();
        case BuiltinType::NodeId: {
            auto id = node_id();
            if (keep) v.node_id = std::move(id);
            return;
        }
        case BuiltinType::ExpandedNodeId:
            return expanded_node_id();
        case BuiltinType::QualifiedName:
            return qualified_name();
        case BuiltinType::LocalizedText:
            localized_text();
            return;
        case BuiltinType::ExtensionObject:
            return extension_object();
        case BuiltinType::DataValue:
            data_value();
            return;
        case BuiltinType::Variant:
            variant();
            return;
        case BuiltinType::DiagnosticInfo:
            return diagnostic_info();
    }
    throw DecodeFailure{"unknown built-in type"};
}

Variant Decoder::variant() {
    DepthGuard guard(*this);
    // The low six bits are the type, 0x80 marks an array and 0x40 its dimensions, so 0x86 is an
    // array of Int32.
    const std::uint8_t mask = u8();
    const std::uint8_t type_id = mask & 0x3F;
    if (type_id > static_cast<std::uint8_t>(BuiltinType::DiagnosticInfo))
        throw DecodeFailure{"unknown built-in type"};
    Variant v;
    v.type = static_cast<BuiltinType>(type_id);
    if (mask & 0x80) {
        v.array = true;
        // Array elements are read but dropped, so the result holds only the element type and the
        // array flag; the dimensions are a list of Int32 that is read and dropped too.
        const std::size_t n = array_length();
        if (v.type == BuiltinType::Null && n > 0) throw DecodeFailure{"Null inside an array"};
        for (std::size_t i = 0; i < n; ++i) scalar_into(v, v.type, false);
        if (mask & 0x40) {
            const std::size_t dims = array_length();
            for (std::size_t i = 0; i < dims; ++i) i32();
        }
        return v;
    }
    if (mask & 0x40) throw DecodeFailure{"array dimensions without an array"};
    // A Variant cannot hold a Variant directly, only inside an array.
    if (v.type == BuiltinType::Variant) throw DecodeFailure{"Variant inside a scalar Variant"};
    // A scalar Null has no body after its mask.
    if (v.type != BuiltinType::Null) scalar_into(v, v.type, true);
    return v;
}

DataValue Decoder::data_value() {
    DepthGuard guard(*this);
    const std::uint8_t mask = u8();
    // Bits 0x40 and 0x80 are not used and are refused. The picosecond fields (0x10, 0x20) each
    // follow their own timestamp, so the read order differs from the bit order.
    if (mask & 0xC0) throw DecodeFailure{"invalid DataValue mask"};
    DataValue dv;
    if (mask & 0x01) dv.value = variant();
    if (mask & 0x02) dv.status = u32();
    if (mask & 0x04) dv.source_timestamp = i64();
    if (mask & 0x10) u16();  // source picoseconds
    if (mask & 0x08) dv.server_timestamp = i64();
    if (mask & 0x20) u16();  // server picoseconds
    return dv;
}

void Decoder::diagnostic_info() {
    DepthGuard guard(*this);
    // Fields are read in wire order, which puts the locale (0x08) before the localized text
    // (0x04); an inner diagnostic info recurses under the depth guard.
    const std::uint8_t mask = u8();
    if (mask & 0x80) throw DecodeFailure{"invalid DiagnosticInfo mask"};
    if (mask & 0x01) i32();     // symbolic id
    if (mask & 0x02) i32();     // namespace URI
    if (mask & 0x08) i32();     // locale
    if (mask & 0x04) i32();     // localized text
    if (mask & 0x10) string();  // additional info
    if (mask & 0x20) u32();     // inner status code
    if (mask & 0x40) diagnostic_info();
}

}  // namespace brannox::opcua
