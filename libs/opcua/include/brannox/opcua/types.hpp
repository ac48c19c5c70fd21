#pragma once
// The OPC UA built-in values the client stack works with: node ids, variants and data values,
// the message security modes and the security policy URIs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brannox/opcua/status.hpp"

namespace brannox::opcua {

enum class MessageSecurityMode : std::uint32_t {
    Invalid = 0,
    None = 1,
    Sign = 2,
    SignAndEncrypt = 3
};

// "None", "Sign", "SignAndEncrypt" ("Invalid" for 0).
std::string_view security_mode_name(MessageSecurityMode mode);

namespace policy {
inline constexpr std::string_view None = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view Basic128Rsa15 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
inline constexpr std::string_view Basic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
inline constexpr std::string_view Basic256Sha256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view Aes128_Sha256_RsaOaep =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view Aes256_Sha256_RsaPss =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
}  // namespace policy

struct NodeId {
    enum class Kind : std::uint8_t { Numeric, String, Guid, Opaque };
    std::uint16_t namespace_index = 0;
    Kind kind = Kind::Numeric;
    std::uint32_t numeric = 0;
    std::string text;  // the string identifier, or the bytes of a Guid (16) or opaque identifier

    static NodeId number(std::uint16_t ns, std::uint32_t id) { return {ns, Kind::Numeric, id, {}}; }
    static NodeId string(std::uint16_t ns, std::string id) {
        return {ns, Kind::String, 0, std::move(id)};
    }
    bool is_null() const { return namespace_index == 0 && kind == Kind::Numeric && numeric == 0; }

    friend bool operator==(const NodeId&, const NodeId&) = default;
};

// Built-in type ids of the standard, as they appear in a variant's encoding byte.
enum class BuiltinType : std::uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

// A variant. Scalars of the simple types keep their value; arrays and the structured types are
// decoded (to stay in step with the stream) but only their type is kept.
struct Variant {
    BuiltinType type = BuiltinType::Null;
    bool array = false;
    std::int64_t int_value = 0;    // Boolean (0 or 1), SByte, Int16, Int32, Int64, DateTime
    std::uint64_t uint_value = 0;  // Byte, UInt16, UInt32, UInt64, StatusCode
    double real_value = 0;         // Float (widened exactly), Double
    std::optional<std::string> string_value;  // String; absent for the null string
    NodeId node_id;                           // NodeId

    static Variant boolean(bool v);
    static Variant signed_int(BuiltinType type, std::int64_t v);
    static Variant unsigned_int(BuiltinType type, std::uint64_t v);
    static Variant real(BuiltinType type, double v);
    static Variant string(std::string v);
};

struct DataValue {
    std::optional<Variant> value;
    StatusCode status = status::Good;
    std::optional<std::int64_t> source_timestamp;
    std::optional<std::int64_t> server_timestamp;
    bool encode_status = false;  // write the status field even when it is Good
};

// The current UTC time as an OPC UA DateTime (100-ns ticks since 1601-01-01 00:00 UTC).
std::int64_t now_datetime();

}  // namespace brannox::opcua
