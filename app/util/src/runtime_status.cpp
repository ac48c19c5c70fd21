/*
 * Serializes a RuntimeStatus into one JSON object appended to the caller's string: state, cycle
 * count, last, average and maximum cycle times, optional error message and cycle history array.
 * runtime_status_json wraps the appending form when a fresh string is wanted.
 */
#include "brannox/app/runtime_status.hpp"

#include <cmath>

#include "brannox/app/record_reader.hpp"
#include "brannox/stc/json.hpp"

namespace brannox::app {

void append_json_double(std::string& out, double value) {
    // JSON has no literals for NaN or infinity, so such values become null instead of invalid
    // output.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += json_read::float_text(value);
}

void append_runtime_status_json(std::string& out, const RuntimeStatus& s) {
    // Only a capacity hint: fixed keys plus about 8 bytes per history entry.
    out.reserve(out.size() + 160 + s.cycle_history.size() * 8);
    out += "{\"state\":";
    stc::append_json_string(out, s.state);
    out += ",\"cycle_count\":";
    out += std::to_string(s.cycle_count);
    out += ",\"last_cycle_ms\":";
    append_json_double(out, s.last_cycle_ms);
    out += ",\"avg_cycle_ms\":";
    append_json_double(out, s.avg_cycle_ms);
    out += ",\"max_cycle_ms\":";
    append_json_double(out, s.max_cycle_ms);
    out += ",\"error_message\":";
    if (s.error_message)
        stc::append_json_string(out, *s.error_message);
    else
        out += "null";
    out += ",\"cycle_history\":[";
    for (std::size_t i = 0; i < s.cycle_history.size(); ++i) {
        if (i) out += ',';
        append_json_double(out, s.cycle_history[i]);
    }
    out += "]}";
}

std::string runtime_status_json(const RuntimeStatus& s) {
    std::string out;
    append_runtime_status_json(out, s);
    return out;
}

}  // namespace brannox::app
