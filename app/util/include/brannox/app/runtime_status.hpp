#pragma once
// The run state that "runtime-state" reports, from the local machine or from a remote runtime,
// and its JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brannox::app {

struct RuntimeStatus {
    std::string state = "stopped";
    std::uint64_t cycle_count = 0;
    double last_cycle_ms = 0;
    double avg_cycle_ms = 0;
    double max_cycle_ms = 0;
    std::optional<std::string> error_message;
    std::vector<double> cycle_history;
};

// A JSON number; null when the value is not finite.
void append_json_double(std::string& out, double value);
// The record as a JSON object, keys in field order.
void append_runtime_status_json(std::string& out, const RuntimeStatus& status);
std::string runtime_status_json(const RuntimeStatus& status);

}  // namespace brannox::app
