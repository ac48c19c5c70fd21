#pragma once
// The binary frames of the WebSocket runtime protocol: one frame per binary message, the first
// byte its opcode, integers little-endian, texts as a 16-bit byte length and UTF-8 bytes.
// Encoders for the station's command frames, parsers for the runtime's reports, and the JSON
// forms the page receives. Shared with the test runtime, so no shell and no network here.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/app/runtime_status.hpp"
#include "brannox/result.hpp"

namespace brannox::app::target {

enum class TargetOpcode : std::uint8_t {
    VarUpdate = 0x01,
    Force = 0x02,
    Unforce = 0x03,
    Start = 0x04,
    Stop = 0x05,
    Step = 0x06,
    Status = 0x07,
    Error = 0x08,
    SetBreakpoint = 0x09,
    ClearBreakpoint = 0x0A,
};

// The type of a value in VAR_UPDATE entries and FORCE frames: the first nine value tags.
enum class TargetValueType : std::uint8_t {
    Bool = 0,
    Byte = 1,
    Int = 2,
    Dint = 3,
    Real = 4,
    Time = 5,
    String = 6,
    Word = 7,
    Dword = 8,
};

using Frame = std::vector<std::uint8_t>;

// The longest name a 16-bit length field can carry.
inline constexpr std::size_t kMaxFrameName = 65535;

// FORCE: 02, name length, name, type code, 32-bit value. The name must fit the length field.
Frame encode_force_message(std::string_view name, std::uint8_t type_code, std::uint32_t value);
// UNFORCE: 03, name length, name.
Frame encode_unforce_message(std::string_view name);
// START (04) and SET_BREAKPOINT / CLEAR_BREAKPOINT (09 / 0A): the opcode and a 32-bit number.
Frame encode_u32_frame(TargetOpcode opcode, std::uint32_t value);
// STOP (05) and STEP (06): the opcode alone.
Frame encode_bare_frame(TargetOpcode opcode);

// "Variable name too long: {} bytes (at most 65535)" for a name the frames cannot carry.
Result<> check_frame_name(std::string_view name);

// The type code and 32-bit value a FORCE frame carries for a JSON value: booleans as BOOL,
// integers in the signed 64-bit range as DINT by their low 32 bits, larger unsigned integers and
// other numbers as the REAL nearest to them, everything else as DINT 0.
struct ForceValue {
    std::uint8_t type_code = 3;
    std::uint32_t value = 0;
};
ForceValue force_value_for_frame(const nlohmann::json& value);

// One entry of a VAR_UPDATE as the page receives it; `value` is a plain JSON value.
struct RemoteWatchedVariable {
    std::string name;
    nlohmann::json value;
    std::string display_value;
    std::string type_name;
    std::string quality = "good";
};

// Parsers take the frame without its opcode byte.
Result<std::vector<RemoteWatchedVariable>> parse_var_update_frame(
    std::span<const std::uint8_t> payload);
Result<RuntimeStatus> parse_status_frame(std::span<const std::uint8_t> payload);
Result<std::string> parse_error_frame(std::span<const std::uint8_t> payload);

// The "watch-update" payload of a VAR_UPDATE: a JSON array of the entries, keys in field order.
void append_remote_watch_json(std::string& out, const std::vector<RemoteWatchedVariable>& rows);
// The same straight from the frame's payload, without building the records; false (and nothing
// written) when the payload is too short to be a VAR_UPDATE.
bool append_var_update_json(std::string& out, std::span<const std::uint8_t> payload);
// The "runtime-state" payload of an ERROR frame: {"error_message": text, "state": "error"}.
std::string error_state_json(std::string_view message);

// Frames the runtime sends, for the test runtime and the tests.
struct VarUpdateEntry {
    std::string name;
    std::uint8_t type_code = 3;
    std::uint32_t value = 0;
};
Frame encode_var_update_frame(const std::vector<VarUpdateEntry>& entries);
// STATUS: state code, cycle count, cycle time and maximum cycle time in microseconds.
Frame encode_status_frame(std::uint8_t state_code, std::uint32_t cycle_count,
                          std::uint32_t cycle_us, std::uint32_t max_cycle_us);
Frame encode_error_frame(std::string_view text);

}  // namespace brannox::app::target
