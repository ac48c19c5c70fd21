#pragma once
// PlcValue: the tagged value of the runtime, the drivers and the wire protocols.
//
// Scalars live inline (16 bytes in all). Texts, arrays and structures live in a shared,
// reference-counted node, so copying any value is O(1); a mutating accessor copies the node
// first when it is shared (copy-on-write), which keeps plain value semantics.

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brannox::stc {

enum class ValueKind : std::uint8_t {
    Bool = 0,
    Byte = 1,
    Int = 2,
    Dint = 3,
    Real = 4,
    Time = 5,
    String = 6,
    Word = 7,
    Dword = 8,
    Array = 9,
    Struct = 10,
    Enum = 11,
};

// Variant name as written by the JSON form and the debug text ("Bool" ... "Enum").
std::string_view value_kind_name(ValueKind kind);

class PlcValue;
struct StructField;

namespace detail {
struct HeapNode {
    std::atomic<std::uint32_t> refs{1};
};
struct TextNode;
struct ArrayNode;
struct StructNode;
}  // namespace detail

class PlcValue {
  public:
    // The machine's hot paths copy, move and replace values in every instruction: these small
    // members are always inlined, so that a replaced scalar costs two stores and no call.
    [[gnu::always_inline]] PlcValue() noexcept : kind_(ValueKind::Bool), bits_(0) {}
    [[gnu::always_inline]] ~PlcValue() { release(); }

    [[gnu::always_inline]] PlcValue(const PlcValue& o) noexcept : kind_(o.kind_), bits_(o.bits_) { retain(); }
    [[gnu::always_inline]] PlcValue(PlcValue&& o) noexcept : kind_(o.kind_), bits_(o.bits_) {
        o.kind_ = ValueKind::Bool;
        o.bits_ = 0;
    }
    [[gnu::always_inline]] PlcValue& operator=(const PlcValue& o) noexcept {
        if (this != &o) {
            o.retain();
            release();
            kind_ = o.kind_;
            bits_ = o.bits_;
        }
        return *this;
    }
    [[gnu::always_inline]] PlcValue& operator=(PlcValue&& o) noexcept {
        if (this != &o) {
            release();
            kind_ = o.kind_;
            bits_ = o.bits_;
            o.kind_ = ValueKind::Bool;
            o.bits_ = 0;
        }
        return *this;
    }

    // Constructors by variant.
    static PlcValue Bool(bool v) noexcept { return scalar(ValueKind::Bool, v ? 1u : 0u); }
    static PlcValue Byte(std::uint8_t v) noexcept { return scalar(ValueKind::Byte, v); }
    // An Int's payload is its value sign-extended to 32 bits, as a Dint's is: both read as
    // the low 32 bits of the payload, without a test of which of the two a value is.
    static PlcValue Int(std::int16_t v) noexcept {
        return scalar(ValueKind::Int, static_cast<std::uint32_t>(std::int32_t{v}));
    }
    static PlcValue Dint(std::int32_t v) noexcept {
        return scalar(ValueKind::Dint, static_cast<std::uint32_t>(v));
    }
    static PlcValue Real(float v) noexcept {
        return scalar(ValueKind::Real, std::bit_cast<std::uint32_t>(v));
    }
    static PlcValue Time(std::int32_t ms) noexcept {
        return scalar(ValueKind::Time, static_cast<std::uint32_t>(ms));
    }
    static PlcValue Word(std::uint16_t v) noexcept { return scalar(ValueKind::Word, v); }
    static PlcValue Dword(std::uint32_t v) noexcept { return scalar(ValueKind::Dword, v); }
    static PlcValue String(std::string text);
    static PlcValue Enum(std::string name);
    static PlcValue Array(std::vector<PlcValue> items);
    static PlcValue Struct(std::vector<StructField> fields);

    ValueKind kind() const noexcept { return kind_; }
    bool is(ValueKind k) const noexcept { return kind_ == k; }
    bool is_heap() const noexcept { return is_heap_kind(kind_); }

    // Payload accessors; each requires the matching kind.
    bool as_bool() const noexcept { return bits_ != 0; }
    std::uint8_t as_byte() const noexcept { return static_cast<std::uint8_t>(bits_); }
    std::int16_t as_int() const noexcept { return static_cast<std::int16_t>(bits_); }
    std::int32_t as_dint() const noexcept { return static_cast<std::int32_t>(bits_); }
    float as_real() const noexcept {
        return std::bit_cast<float>(static_cast<std::uint32_t>(bits_));
    }
    std::int32_t as_time() const noexcept { return static_cast<std::int32_t>(bits_); }
    std::uint16_t as_word() const noexcept { return static_cast<std::uint16_t>(bits_); }
    std::uint32_t as_dword() const noexcept { return static_cast<std::uint32_t>(bits_); }
    // The text of a String or an Enum.
    const std::string& text() const noexcept;
    inline const std::vector<PlcValue>& items() const noexcept;
    const std::vector<StructField>& fields() const noexcept;

    // Mutable access; copies a shared node first.
    std::string& text_mut();
    inline std::vector<PlcValue>& items_mut();
    std::vector<StructField>& fields_mut();

    // Raw 64-bit payload of a scalar (for hashing and fast paths).
    std::uint64_t scalar_bits() const noexcept { return bits_; }

    // Deep structural equality (same variant and same payload; Real compares bit patterns).
    friend bool operator==(const PlcValue& a, const PlcValue& b) noexcept;

  private:
    static constexpr bool is_heap_kind(ValueKind k) noexcept {
        constexpr unsigned kHeap = 1u << static_cast<unsigned>(ValueKind::String) |
                                   1u << static_cast<unsigned>(ValueKind::Array) |
                                   1u << static_cast<unsigned>(ValueKind::Struct) |
                                   1u << static_cast<unsigned>(ValueKind::Enum);
        return (kHeap >> static_cast<unsigned>(k)) & 1u;
    }
    [[gnu::always_inline]] static PlcValue scalar(ValueKind k, std::uint64_t bits) noexcept {
        PlcValue v;
        v.kind_ = k;
        v.bits_ = bits;
        return v;
    }
    detail::HeapNode* node() const noexcept { return reinterpret_cast<detail::HeapNode*>(bits_); }
    [[gnu::always_inline]] void retain() const noexcept {
        if (is_heap()) node()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // The last reference needs no atomic decrement: while this value holds the only one, no
    // other thread can reach the node to take another (acquire: the other holders' releases
    // happen before it is destroyed).
    [[gnu::always_inline]] void release() noexcept {
        if (!is_heap()) return;
        std::atomic<std::uint32_t>& refs = node()->refs;
        if (refs.load(std::memory_order_acquire) == 1 ||
            refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy();
    }
    void destroy() noexcept;
    void make_unique();
    // The out-of-line halves of items() and items_mut(): not an array, or a shared node.
    static const std::vector<PlcValue>& no_items() noexcept;
    std::vector<PlcValue>& items_mut_slow();

    ValueKind kind_;
    std::uint64_t bits_;  // scalar payload, or a detail::HeapNode* for heap kinds
};

struct StructField {
    std::string name;
    PlcValue value;
    friend bool operator==(const StructField&, const StructField&) = default;
};

namespace detail {
struct ArrayNode : HeapNode {
    std::vector<PlcValue> items;
};
}  // namespace detail

// The element accessors run in the machine's inner loops: the common case (an array, and for
// writing one that is not shared) stays inline.
inline const std::vector<PlcValue>& PlcValue::items() const noexcept {
    if (kind_ != ValueKind::Array) [[unlikely]]
        return no_items();
    return static_cast<const detail::ArrayNode*>(node())->items;
}
inline std::vector<PlcValue>& PlcValue::items_mut() {
    if (kind_ == ValueKind::Array && node()->refs.load(std::memory_order_acquire) == 1) [[likely]]
        return static_cast<detail::ArrayNode*>(node())->items;
    return items_mut_slow();
}

// "Dint(42)", "Real(2.0)", "String(\"abc\")", "Array([Dint(1), Dint(2)])", ...
std::string plc_value_debug_text(const PlcValue& value);
void append_debug_text(std::string& out, const PlcValue& value);
// A text in double quotation marks with quotes, backslashes and control characters escaped
// ("a\"b\n", "\u{1b}"), as the debug texts and the JSON readers' messages show it.
void append_quoted_debug(std::string& out, std::string_view text);
// One byte of such a text: quote, backslash, \n, \r, \t and \0 escaped, other control characters
// below 0x20 and 0x7F as \u{x}, every other byte as it is.
void append_debug_byte(std::string& out, unsigned char c);

}  // namespace brannox::stc
