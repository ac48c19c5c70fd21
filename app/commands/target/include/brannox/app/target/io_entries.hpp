#pragma once
// The I/O entries of a deployment: the page's mappings bound to variable indexes, or, without
// mappings, the runtime board's fixed outputs found by variable name (relay0 to relay5, buzzer,
// red, green, blue on gpio pins 0 to 9).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brannox/app/io_records.hpp"
#include "brannox/app/target/deploy_image.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::app::target {

// "modbus" 1, "s7" 2, "enip" 3, "gpio" 4, "mqtt" 5, "opcua" 6, anything else 0 (exact case).
std::uint8_t protocol_code(std::string_view driver_id);
// An optional single "+" and one or more ASCII digits, at most 4294967295; nothing else.
std::optional<std::uint32_t> parse_channel(std::string_view text);

std::vector<DeployIoEntry> deployable_io_mappings(const std::vector<FrontendIoMapping>& mappings,
                                                  const std::vector<stc::VariableSlot>& slots);
std::vector<DeployIoEntry> auto_map_board_io(const std::vector<stc::VariableSlot>& slots);
std::vector<IoMapping> to_stored_io_mappings(
    const std::optional<std::vector<FrontendIoMapping>>& mappings);

// The entries a deployment sends: the explicit ones when at least one mapping came, else the
// automatic board entries.
std::vector<DeployIoEntry> deploy_io_entries(
    const std::optional<std::vector<FrontendIoMapping>>& mappings,
    const std::vector<stc::VariableSlot>& slots);

}  // namespace brannox::app::target
