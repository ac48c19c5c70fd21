#pragma once
// The messages of the runtime service `plc_runtime.PlcRuntime` and their Protocol Buffers codec.
//
// Written by hand rather than generated: the decoder's error texts reach the user (they name the
// message and field that failed, innermost first), and a known field that arrives with the wrong
// wire type must fail, where the generated parser would keep it as an unknown field. Requests
// are encoded in ascending field order with proto3's rules (defaults left out, a oneof member
// written even when it holds its default).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::rpc {

// Method paths of the service.
inline constexpr std::string_view kDeployPath = "/plc_runtime.PlcRuntime/Deploy";
inline constexpr std::string_view kStartPath = "/plc_runtime.PlcRuntime/Start";
inline constexpr std::string_view kStopPath = "/plc_runtime.PlcRuntime/Stop";
inline constexpr std::string_view kStepPath = "/plc_runtime.PlcRuntime/Step";
inline constexpr std::string_view kForceVariablePath = "/plc_runtime.PlcRuntime/ForceVariable";
inline constexpr std::string_view kUnforceVariablePath = "/plc_runtime.PlcRuntime/UnforceVariable";

// The oneof `value`: at most one member set; `member` is the field number of the one that is
// (0: none). The integer members share `integer` (int32 or uint32 as the member's type says).
struct VariableValue {
    enum class Member : std::uint8_t {
        none = 0,
        bool_value = 1,
        int_value = 2,
        dint_value = 3,
        real_value = 4,
        string_value = 5,
        byte_value = 6,
        word_value = 7,
        time_value = 8,
        dword_value = 9,
    };
    Member member = Member::none;
    bool boolean = false;
    std::int64_t integer = 0;
    float real = 0;
    std::string text;

    static VariableValue of_bool(bool b);
    static VariableValue of_dint(std::int32_t v);
    static VariableValue of_real(float v);
    static VariableValue of_string(std::string s);
    bool operator==(const VariableValue&) const = default;
};

// Requests.
struct DeployRequest {
    std::string bytecode;
    std::string config_json;
};
struct StartRequest {
    std::string config_json;
};
struct ForceRequest {
    std::string name;
    VariableValue value;  // always written
};
struct UnforceRequest {
    std::string name;
};

// Responses.
struct RuntimeState {
    std::int32_t status = 0;
    std::uint64_t cycle_count = 0;
    double last_cycle_ms = 0;
    double avg_cycle_ms = 0;
    double max_cycle_ms = 0;
    std::string error_message;
    bool operator==(const RuntimeState&) const = default;
};
struct DeployResponse {
    bool success = false;
    std::string error_message;
    bool has_new_state = false;
    RuntimeState new_state;
    bool operator==(const DeployResponse&) const = default;
};
struct VariableUpdate {
    std::string name;
    std::string type_name;
    bool has_current = false;
    VariableValue current;
    std::string quality;
    std::uint64_t timestamp_us = 0;
    bool operator==(const VariableUpdate&) const = default;
};
struct ForceResponse {
    bool success = false;
    std::string error_message;
    bool has_current = false;
    VariableUpdate current;
    bool operator==(const ForceResponse&) const = default;
};

// Encoders: never fail. The request of Stop and Step (EmptyRequest) encodes as no bytes.
std::string encode(const DeployRequest& m);
std::string encode(const StartRequest& m);
std::string encode(const ForceRequest& m);
std::string encode(const UnforceRequest& m);
std::string encode(const VariableValue& m);

// Decoders. The error is the whole status message: "failed to decode Protobuf message: " with
// the message.field path (innermost first) and the reason.
Result<RuntimeState> decode_runtime_state(std::string_view bytes);
Result<DeployResponse> decode_deploy_response(std::string_view bytes);
Result<ForceResponse> decode_force_response(std::string_view bytes);

// The response decoders by message type, for generic callers (the client).
template <typename T>
Result<T> decode(std::string_view bytes);
template <>
inline Result<RuntimeState> decode<RuntimeState>(std::string_view b) {
    return decode_runtime_state(b);
}
template <>
inline Result<DeployResponse> decode<DeployResponse>(std::string_view b) {
    return decode_deploy_response(b);
}
template <>
inline Result<ForceResponse> decode<ForceResponse>(std::string_view b) {
    return decode_force_response(b);
}

}  // namespace brannox::rpc
