/*
 * Encodes request messages into the Protobuf wire format and decodes response messages from it.
 * Encoding appends keys and values to a string through put_varint, put_tag and put_bytes, and
 * writes a string field only when it is non-empty. Decoding runs a Reader over a byte view.
 * decode_top reads keys until the bytes run out and hands each one to a per-message field
 * function, which reads the value, descends into a nested message through Reader::message, or
 * skips the field. The first failure is stored in the Reader, and each field it passes out through
 * adds its message and field name, so the final text names the path.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "brannox/grpc/messages.hpp"
#include "brannox/utf8.hpp"

namespace brannox::rpc {

// Each factory sets the member tag together with the one storage slot that encode reads for that
// member.
VariableValue VariableValue::of_bool(bool b) {
    VariableValue v;
    v.member = Member::bool_value;
    v.boolean = b;
    return v;
}
VariableValue VariableValue::of_dint(std::int32_t i) {
    VariableValue v;
    v.member = Member::dint_value;
    v.integer = i;
    return v;
}
VariableValue VariableValue::of_real(float f) {
    VariableValue v;
    v.member = Member::real_value;
    v.real = f;
    return v;
}
VariableValue VariableValue::of_string(std::string s) {
    VariableValue v;
    v.member = Member::string_value;
    v.text = std::move(s);
    return v;
}

namespace {

// These values are the low three bits of a key; key() rejects 6 and 7, so every value decoded from
// a key is one of these.
enum WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType w) {
    switch (w) {
        case Varint:
            return "Varint";
        case SixtyFourBit:
            return "SixtyFourBit";
        case LengthDelimited:
            return "LengthDelimited";
        case StartGroup:
            return "StartGroup";
        case EndGroup:
            return "EndGroup";
        case ThirtyTwoBit:
            return "ThirtyTwoBit";
    }
    return "?";
}

// ---- encoding ----

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits per byte, lowest group first, with the high bit set on every byte but the last.
    // For example, 300 is written as 0xAC 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(v) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
void put_tag(std::string& out, std::uint32_t field, WireType w) {
    // For example, field 2 with LengthDelimited gives (2 << 3) | 2 = 18, a single byte 0x12.
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | w);
}
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, LengthDelimited);
    put_varint(out, bytes.size());
    out.append(bytes);
}
void put_nonempty(std::string& out, std::uint32_t field, std::string_view bytes) {
    // An empty string is not written at all, so the receiver sees the field as absent rather than
    // as an empty value.
    if (!bytes.empty()) put_bytes(out, field, bytes);
}

// ---- decoding ----

// A decoding failure: the reason and the fields it happened in, innermost first.
struct DecodeError {
    std::string reason;
    // Pairs of (message name, field name), appended as the failure travels outward through
    // in_field.
    std::vector<std::pair<const char*, const char*>> path;

    // A bad varint inside ForceResponse.current.current gives "failed to decode Protobuf message:
    // VariableValue.value: VariableUpdate.current: ForceResponse.current: invalid varint".
    std::string text() const {
        std::string s = "failed to decode Protobuf message: ";
        for (auto& [message, field] : path) {
            s += message;
            s += '.';
            s += field;
            s += ": ";
        }
        return s + reason;
    }
};

// The depth budget given to each top-level field. Each nested message or group level uses one, and
// a skip or message at depth zero fails.
constexpr int kRecursionLimit = 100;

class Reader {
  public:
    // The Reader only points into `bytes`, so the viewed data must outlive it.
    explicit Reader(std::string_view bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* position() const { return p_; }
    std::optional<DecodeError>& error() { return error_; }

    // Replaces any earlier error with a fresh one whose path is empty, and returns false so
    // callers can return its result directly.
    bool fail(std::string reason) {
        error_ = DecodeError{std::move(reason), {}};
        return false;
    }
    // Adds the field a failure happened in; keeps `false` flowing out.
    bool in_field(bool ok, const char* message, const char* field) {
        // Relies on every `false` having first been recorded by fail, since error_ is dereferenced
        // here.
        if (!ok) error_->path.emplace_back(message, field);
        return ok;
    }

    // At most ten bytes; the tenth may only hold the 64th bit.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int i = 0; i < 10 && p_ < end_; ++i) {
            const std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                // The tenth byte carries bits 63 and up, so only 0 or 1 fits; anything larger, ten
                // continuation bytes, or running out of bytes all end in failure.
                if (i == 9 && b >= 0x02) break;
                return true;
            }
        }
        return fail("invalid varint");
    }
    bool key(std::uint32_t& field, WireType& wire) {
        std::uint64_t k;
        if (!varint(k)) return false;
        // Keys wider than 32 bits are rejected before the key is split into field and wire type.
        if (k > std::numeric_limits<std::uint32_t>::max())
            return fail("invalid key value: " + std::to_string(k));
        const auto w = static_cast<std::uint32_t>(k & 7);
        if (w > 5) return fail("invalid wire type value: " + std::to_string(w));
        wire = static_cast<WireType>(w);
        field = static_cast<std::uint32_t>(k >> 3);
        // A key of 0 to 7 has field 0, which no message uses.
        if (field < 1) return fail("invalid tag value: 0");
        return true;
    }
    bool check_wire(WireType expected, WireType actual) {
        if (expected == actual) return true;
        return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                    wire_type_name(expected) + ")");
    }
    bool advance(std::uint64_t n) {
        // Compares against the bytes left instead of moving the pointer first, so a huge `n`
        // cannot carry p_ past end_.
        if (n > remaining()) return fail("buffer underflow");
        p_ += n;
        return true;
    }
    // A length prefix, checked against the bytes present before anything is read or reserved.
    bool length(std::uint64_t& n) {
        if (!varint(n)) return false;
        // After this check, read_string and message can take `n` bytes without testing the bounds
        // again.
        if (n > remaining()) return fail("buffer underflow");
        return true;
    }

    bool read_varint(WireType w, std::uint64_t& v) { return check_wire(Varint, w) && varint(v); }
    bool read_int32(WireType w, std::int32_t& v) {
        std::uint64_t u;
        if (!read_varint(w, u)) return false;
        // Keeps the low 32 bits, so a sign-extended -1 (ten bytes, all ones) reads back as -1.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
        return true;
    }
    bool read_bool(WireType w, bool& v) {
        std::uint64_t u;
        if (!read_varint(w, u)) return false;
        // Any non-zero varint counts as true.
        v = u != 0;
        return true;
    }
    bool read_double(WireType w, double& v) {
        if (!check_wire(SixtyFourBit, w)) return false;
        if (remaining() < 8) return fail("buffer underflow");
        std::uint64_t bits = 0;
        // Assembled little-endian byte by byte, so the result does not depend on the host's byte
        // order.
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        v = std::bit_cast<double>(bits);
        return true;
    }
    bool read_float(WireType w, float& v) {
        if (!check_wire(ThirtyTwoBit, w)) return false;
        if (remaining() < 4) return fail("buffer underflow");
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        v = std::bit_cast<float>(bits);
        return true;
    }
    bool read_string(WireType w, std::string& v) {
        std::uint64_t n;
        if (!check_wire(LengthDelimited, w) || !length(n)) return false;
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        // The pointer has already moved past the string, and `v` is cleared so no invalid text is
        // left in the message.
        if (!is_valid_utf8(s)) {
            v.clear();
            return fail("invalid string value: data is not UTF-8 encoded");
        }
        v.assign(s);
        return true;
    }

    // Skips a field the message does not define. Groups nest, each level counting against the
    // recursion limit.
    bool skip(WireType w, std::uint32_t field, int depth) {
        // Checked before every skip, scalar ones included, so an unknown field at the depth limit
        // fails even when it is plain.
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t n = 0;
        switch (w) {
            case Varint:
                return varint(n);
            case ThirtyTwoBit:
                return advance(4);
            case SixtyFourBit:
                return advance(8);
            case LengthDelimited:
                // The length is read as a raw varint; advance then refuses a length larger than
                // the bytes left.
                return varint(n) && advance(n);
            case StartGroup:
                // Reads keys until an EndGroup for the same field number: field 5 opens with key
                // 0x2B and must close with 0x2C. Inner groups recurse with one less depth.
                for (;;) {
                    std::uint32_t inner;
                    WireType iw;
                    if (!key(inner, iw)) return false;
                    if (iw == EndGroup) {
                        if (inner != field) return fail("unexpected end group tag");
                        return true;
                    }
                    if (!skip(iw, inner, depth - 1)) return false;
                }
            case EndGroup:
                // An EndGroup with no StartGroup before it fails.
                return fail("unexpected end group tag");
        }
        return false;
    }

    // A nested message: length-delimited, decoded field by field with `field_fn` within its
    // length, which the fields must end on exactly.
    template <typename F>
    bool message(WireType w, int depth, F&& field_fn) {
        if (!check_wire(LengthDelimited, w)) return false;
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t n;
        if (!length(n)) return false;
        // length() guaranteed n <= remaining(), so this cannot wrap. `limit` is the number of
        // bytes that must remain once the nested message ends.
        const std::size_t limit = remaining() - n;
        while (remaining() > limit) {
            std::uint32_t field;
            WireType fw;
            if (!key(field, fw) || !field_fn(field, fw, depth - 1)) return false;
        }
        // A last field whose value ran past the declared length leaves fewer bytes than `limit`.
        // For example, a length of 3 holding a key and a four-byte float.
        if (remaining() != limit) return fail("delimited length exceeded");
        return true;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::optional<DecodeError> error_;
};

// Field decoders, one per message: each reads the value of one field (its key already read) into
// the message, or skips a field the message does not define.

bool runtime_state_field(Reader& r, RuntimeState& m, std::uint32_t f, WireType w, int depth) {
    constexpr const char* M = "RuntimeState";
    std::uint64_t u;
    switch (f) {
        case 1:
            return r.in_field(r.read_int32(w, m.status), M, "status");
        case 2:
            // The comma expression stores `u` only after a successful read; && skips the
            // assignment on failure.
            return r.in_field(r.read_varint(w, u), M, "cycle_count") && ((m.cycle_count = u), true);
        case 3:
            return r.in_field(r.read_double(w, m.last_cycle_ms), M, "last_cycle_ms");
        case 4:
            return r.in_field(r.read_double(w, m.avg_cycle_ms), M, "avg_cycle_ms");
        case 5:
            return r.in_field(r.read_double(w, m.max_cycle_ms), M, "max_cycle_ms");
        case 6:
            return r.in_field(r.read_string(w, m.error_message), M, "error_message");
        default:
            // Any other field number is skipped at the current depth.
            return r.skip(w, f, depth);
    }
}

bool variable_value_field(Reader& r, VariableValue& m, std::uint32_t f, WireType w, int depth) {
    using Member = VariableValue::Member;
    // Inside this range the field number is also the Member value, the same mapping encode uses in
    // reverse.
    if (f < 1 || f > 9) return r.skip(w, f, depth);
    // A member replaces whichever was set before; a failed member leaves no member set.
    VariableValue v;
    v.member = static_cast<Member>(f);
    bool ok = false;
    std::uint64_t u = 0;
    switch (v.member) {
        case Member::bool_value:
            ok = r.read_bool(w, v.boolean);
            break;
        case Member::int_value:
        case Member::dint_value:
        case Member::time_value: {
            std::int32_t i = 0;
            ok = r.read_int32(w, i);
            v.integer = i;
            break;
        }
        case Member::byte_value:
        case Member::word_value:
        case Member::dword_value:
            ok = r.read_varint(w, u);
            // The unsigned members keep the low 32 bits of the varint in `integer`.
            v.integer = static_cast<std::uint32_t>(u);
            break;
        case Member::real_value:
            ok = r.read_float(w, v.real);
            break;
        case Member::string_value:
            ok = r.read_string(w, v.text);
            break;
        case Member::none:
            break;
    }
    if (!r.in_field(ok, "VariableValue", "value")) return false;
    // Replaces the whole value only on success, so a later member overrides an earlier one.
    m = std::move(v);
    return true;
}

bool variable_update_field(Reader& r, VariableUpdate& m, std::uint32_t f, WireType w, int depth) {
    constexpr const char* M = "VariableUpdate";
    std::uint64_t u;
    switch (f) {
        case 1:
            return r.in_field(r.read_string(w, m.name), M, "name");
        case 2:
            return r.in_field(r.read_string(w, m.type_name), M, "type_name");
        case 3:
            // Set before decoding. A second field 3 decodes into the same m.current, so its fields
            // overwrite or add to the first one's.
            m.has_current = true;
            return r.in_field(r.message(w, depth,
                                        [&](std::uint32_t f2, WireType w2, int d2) {
                                            return variable_value_field(r, m.current, f2, w2, d2);
                                        }),
                              M, "current");
        case 4:
            return r.in_field(r.read_string(w, m.quality), M, "quality");
        case 5:
            return r.in_field(r.read_varint(w, u), M, "timestamp_us") &&
                   ((m.timestamp_us = u), true);
        default:
            return r.skip(w, f, depth);
    }
}

bool deploy_response_field(Reader& r, DeployResponse& m, std::uint32_t f, WireType w, int depth) {
    constexpr const char* M = "DeployResponse";
    switch (f) {
        case 1:
            return r.in_field(r.read_bool(w, m.success), M, "success");
        case 2:
            return r.in_field(r.read_string(w, m.error_message), M, "error_message");
        case 3:
            m.has_new_state = true;
            return r.in_field(r.message(w, depth,
                                        [&](std::uint32_t f2, WireType w2, int d2) {
                                            return runtime_state_field(r, m.new_state, f2, w2, d2);
                                        }),
                              M, "new_state");
        default:
            return r.skip(w, f, depth);
    }
}

bool force_response_field(Reader& r, ForceResponse& m, std::uint32_t f, WireType w, int depth) {
    constexpr const char* M = "ForceResponse";
    switch (f) {
        case 1:
            return r.in_field(r.read_bool(w, m.success), M, "success");
        case 2:
            return r.in_field(r.read_string(w, m.error_message), M, "error_message");
        case 3:
            m.has_current = true;
            return r.in_field(r.message(w, depth,
                                        [&](std::uint32_t f2, WireType w2, int d2) {
                                            return variable_update_field(r, m.current, f2, w2, d2);
                                        }),
                              M, "current");
        default:
            return r.skip(w, f, depth);
    }
}

// A whole response: fields up to the end of the bytes.
template <typename T, typename F>
Result<T> decode_top(std::string_view bytes, F field_fn) {
    Reader r(bytes);
    T m;
    // A top-level message has no length prefix and ends with the bytes. Empty input gives a
    // default-constructed T.
    while (r.remaining() > 0) {
        std::uint32_t field;
        WireType w;
        if (!r.key(field, w) || !field_fn(r, m, field, w, kRecursionLimit))
            return fail(r.error()->text());
    }
    return m;
}

}  // namespace

std::string encode(const VariableValue& m) {
    using Member = VariableValue::Member;
    std::string out;
    // The member's enumerator value serves as its field number.
    const auto f = static_cast<std::uint32_t>(m.member);
    switch (m.member) {
        case Member::none:
            // No member set writes nothing, so the encoding is empty.
            break;
        case Member::bool_value:
            put_tag(out, f, Varint);
            put_varint(out, m.boolean ? 1 : 0);
            break;
        case Member::int_value:
        case Member::dint_value:
        case Member::time_value:
            // int32 is sign-extended: a negative value takes ten bytes.
            put_tag(out, f, Varint);
            // Narrowing to int32 first makes bit 31 the sign, and widening to int64 extends it
            // across the upper bits.
            put_varint(out, static_cast<std::uint64_t>(
                                static_cast<std::int64_t>(static_cast<std::int32_t>(m.integer))));
            break;
        case Member::byte_value:
        case Member::word_value:
        case Member::dword_value:
            put_tag(out, f, Varint);
            // Zero-extended, so 0xFFFFFFFF takes five bytes rather than ten.
            put_varint(out, static_cast<std::uint32_t>(m.integer));
            break;
        case Member::real_value: {
            put_tag(out, f, ThirtyTwoBit);
            const auto bits = std::bit_cast<std::uint32_t>(m.real);
            // The float's bits are written little-endian, matching read_float.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
            break;
        }
        case Member::string_value:
            put_bytes(out, f, m.text);
            break;
    }
    return out;
}

std::string encode(const DeployRequest& m) {
    std::string out;
    put_nonempty(out, 1, m.bytecode);
    put_nonempty(out, 2, m.config_json);
    return out;
}
std::string encode(const StartRequest& m) {
    std::string out;
    put_nonempty(out, 1, m.config_json);
    return out;
}
std::string encode(const ForceRequest& m) {
    std::string out;
    put_nonempty(out, 1, m.name);
    // The value is always written, even with no member set: it then encodes as 0x12 0x00, an empty
    // nested message.
    put_bytes(out, 2, encode(m.value));
    return out;
}
std::string encode(const UnforceRequest& m) {
    std::string out;
    put_nonempty(out, 1, m.name);
    return out;
}

Result<RuntimeState> decode_runtime_state(std::string_view bytes) {
    // Each decoder pairs its message type with that message's field function; nested messages are
    // reached only through the field functions.
    return decode_top<RuntimeState>(bytes, runtime_state_field);
}
Result<DeployResponse> decode_deploy_response(std::string_view bytes) {
    return decode_top<DeployResponse>(bytes, deploy_response_field);
}
Result<ForceResponse> decode_force_response(std::string_view bytes) {
    return decode_top<ForceResponse>(bytes, force_response_field);
}

}  // namespace brannox::rpc
