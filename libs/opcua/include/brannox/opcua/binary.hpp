#pragma once
// The OPC UA binary encoding of the built-in types, little-endian. The decoder checks every
// length against the bytes that are left, refuses negative lengths other than the null marker
// -1, and limits how deeply variants, data values and diagnostic infos may nest, so hostile
// input fails with BadDecodingError instead of reading past the end or allocating without bound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/opcua/types.hpp"

namespace brannox::opcua {

// Thrown by the decoder; the message layer turns it into a StatusError.
struct DecodeFailure {
    std::string detail;
};

class Encoder {
  public:
    explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v);
    void f64(double v);
    void string(std::string_view v);
    void null_string() { i32(-1); }
    void optional_string(const std::optional<std::string>& v);
    void byte_string(std::span<const std::uint8_t> v);
    void null_array() { i32(-1); }
    void node_id(const NodeId& id);
    void localized_text(std::string_view text);
    // An ExtensionObject with no body (the null extension object when `type` is null).
    void empty_extension_object(const NodeId& type = {});
    void variant(const Variant& v);
    void data_value(const DataValue& v);

    std::size_t size() const { return out_.size(); }
    std::vector<std::uint8_t>& bytes() { return out_; }

  private:
    std::vector<std::uint8_t>& out_;
};

class Decoder {
  public:
    static constexpr int kMaxDepth = 16;

    explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint8_t u8();
    bool boolean() { return u8() != 0; }
    std::uint16_t u16();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32();
    double f64();
    std::optional<std::string> string();  // absent for the null string
    std::string string_or_empty() { return string().value_or(std::string()); }
    std::optional<std::string> byte_string() { return string(); }
    // The element count of an array: 0 for the null array; at most one element per byte left.
    std::size_t array_length();
    NodeId node_id();
    void expanded_node_id();
    std::string localized_text();  // the text; the locale is skipped
    void qualified_name();
    void extension_object();  // skipped
    Variant variant();
    DataValue data_value();
    void diagnostic_info();
    void guid() { skip(16); }
    void skip(std::size_t n);

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

  private:
    const std::uint8_t* take(std::size_t n);
    void scalar_into(Variant& v, BuiltinType type, bool keep);
    struct DepthGuard;

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace brannox::opcua
