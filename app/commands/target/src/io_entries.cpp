/*
 * Turns the frontend's I/O mappings into deployment entries and into the stored form.
 * deploy_io_entries chooses the path: a non-empty list is matched to compiled slots by variable
 * name, and no list or an empty one falls back to auto_map_board_io, which derives channels from
 * slot names alone. Both refer to a variable by slot index.
 */
#include "brannox/app/target/io_entries.hpp"

#include <string>
#include <unordered_map>

namespace brannox::app::target {

// Codes follow table order from 1, e.g. "s7" gives 2 and "opcua" gives 6; an unknown or empty id
// gives 0. The match is exact and case-sensitive.
std::uint8_t protocol_code(std::string_view id) {
    static constexpr std::string_view names[] = {"modbus", "s7", "enip", "gpio", "mqtt", "opcua"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (id == names[i]) return static_cast<std::uint8_t>(i + 1);
    return 0;
}

// Accepts decimal digits with at most one leading plus; "+" alone, any other character or a value
// above 4294967295 gives nullopt. The check after each digit keeps v from overflowing.
std::optional<std::uint32_t> parse_channel(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::vector<DeployIoEntry> deployable_io_mappings(const std::vector<FrontendIoMapping>& mappings,
                                                  const std::vector<stc::VariableSlot>& slots) {
    // The first slot of each name.
    std::unordered_map<std::string_view, std::uint32_t> first;
    // try_emplace keeps the first index when a name repeats across slots.
    first.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
        first.try_emplace(slots[i].name, static_cast<std::uint32_t>(i));
    std::vector<DeployIoEntry> out;
    for (const auto& m : mappings) {
        auto it = first.find(m.variable);
        if (it == first.end()) continue;
        // Only the exact text "input" is direction 0; anything else is output (1). A mapping whose
        // variable has no slot was skipped above, and an address that is no channel number becomes
        // channel 0.
        out.push_back({it->second, static_cast<std::uint8_t>(m.direction == "input" ? 0 : 1),
                       protocol_code(m.driver_id), parse_channel(m.address).value_or(0)});
    }
    return out;
}

std::vector<DeployIoEntry> auto_map_board_io(const std::vector<stc::VariableSlot>& slots) {
    static constexpr std::string_view named[] = {"buzzer", "red", "green", "blue"};
    std::vector<DeployIoEntry> out;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::string_view name = slots[i].name;
        std::optional<std::uint32_t> channel;
        // relayN with N from 0 to 5 takes channel N and "relay7" is skipped; "relay" or "relayX"
        // has no number and falls through to the named list, where it matches nothing.
        if (name.starts_with("relay")) {
            if (auto n = parse_channel(name.substr(5))) {
                if (*n <= 5) channel = *n;
                if (!channel) continue;
            }
        }
        for (std::size_t k = 0; !channel && k < std::size(named); ++k)
            if (name == named[k]) channel = static_cast<std::uint32_t>(6 + k);
        // Each auto entry is an output on protocol code 4, the code protocol_code gives "gpio";
        // buzzer, red, green and blue take channels 6 to 9.
        if (channel) out.push_back({static_cast<std::uint32_t>(i), 1, 4, *channel});
    }
    return out;
}

std::vector<IoMapping> to_stored_io_mappings(
    const std::optional<std::vector<FrontendIoMapping>>& mappings) {
    std::vector<IoMapping> out;
    if (!mappings) return out;
    out.reserve(mappings->size());
    for (const auto& m : *mappings) out.push_back(m.to_mapping());
    return out;
}

std::vector<DeployIoEntry> deploy_io_entries(
    const std::optional<std::vector<FrontendIoMapping>>& mappings,
    const std::vector<stc::VariableSlot>& slots) {
    // An empty list counts as none, so clearing the mappings falls back to automatic board
    // mapping.
    if (mappings && !mappings->empty()) return deployable_io_mappings(*mappings, slots);
    return auto_map_board_io(slots);
}

}  // namespace brannox::app::target
