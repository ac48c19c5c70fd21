/*
 * Runs a loaded bytecode program on the commands of station frames: handle_frame parses and logs
 * each frame, then calls start, stop, step, force, unforce or the breakpoint setters. A generation
 * counter ties each detached run_loop coroutine to the start that spawned it; deploy, load, start,
 * stop, step and a failed cycle all bump it, so any older loop ends at its next check. Results
 * leave as STATUS, VAR_UPDATE and ERROR frames through send_, built from the VM's stats and watch
 * snapshot. alive_ is shared with the loops so one still waiting after destruction exits instead
 * of reading the engine.
 */
#include "brannox/runtime_sim/engine.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>  // before Asio: Boost 1.74 needs std::exchange visible

namespace brannox::runtime_sim {

namespace asio = boost::asio;
using namespace app::target;

namespace {

// Little-endian 32-bit read at `at`; the caller must already know four bytes are there. Bytes 10
// 27 00 00 (hex) give 10000.
std::uint32_t u32_at(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) |
           (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

// A name field at `at`; none when the frame is too short for it.
std::optional<std::string> name_at(std::span<const std::uint8_t> p, std::size_t at) {
    // A name field is a 2-byte little-endian length followed by that many bytes; at 1 with length
    // 3, the frame needs at least 6 bytes.
    if (p.size() < at + 2) return std::nullopt;
    const std::size_t n = p[at] | (p[at + 1] << 8);
    if (p.size() < at + 2 + n) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p.data() + at + 2), n);
}

// Lowercase hex of the first 64 bytes only, so a log line holds at most 128 digits however large
// the frame.
std::string hex_prefix(std::span<const std::uint8_t> p) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < p.size() && i < 64; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Milliseconds to whole microseconds, truncating: 2.5 ms becomes 2500.
std::uint32_t micros(double ms) { return static_cast<std::uint32_t>(ms * 1000.0); }

// Type codes of the wire protocol; String and Enum share 6, and any kind not listed gets 3, which
// value_from_frame reads back as Dint.
std::uint8_t type_code_of(const rt::PlcValue& v) {
    using K = stc::ValueKind;
    switch (v.kind()) {
        case K::Bool:
            return 0;
        case K::Byte:
            return 1;
        case K::Int:
            return 2;
        case K::Real:
            return 4;
        case K::Time:
            return 5;
        case K::String:
        case K::Enum:
            return 6;
        case K::Word:
            return 7;
        case K::Dword:
            return 8;
        default:
            return 3;
    }
}

// Strings and enums send only their text length, arrays and structs send 0, and Int keeps its low
// 16 bits, so -1 goes out as 0xFFFF.
std::uint32_t value_bits(const rt::PlcValue& v) {
    using K = stc::ValueKind;
    switch (v.kind()) {
        case K::String:
        case K::Enum:
            return static_cast<std::uint32_t>(v.text().size());
        case K::Array:
        case K::Struct:
            return 0;
        case K::Int:  // 16 bits on the wire
            return static_cast<std::uint16_t>(v.as_int());
        default:
            return static_cast<std::uint32_t>(v.scalar_bits());
    }
}

}  // namespace

// For scalar codes, the reverse of value_bits: Int sign-extends the low 16 bits (0xFFFF becomes
// -1), Real reinterprets the bits as a float, and 3 or any other code becomes Dint.
rt::PlcValue value_from_frame(std::uint8_t code, std::uint32_t v) {
    switch (code) {
        case 0:
            return rt::PlcValue::Bool(v != 0);
        case 1:
            return rt::PlcValue::Byte(static_cast<std::uint8_t>(v));
        case 2:
            return rt::PlcValue::Int(static_cast<std::int16_t>(v));
        case 4:
            return rt::PlcValue::Real(std::bit_cast<float>(v));
        case 5:
            return rt::PlcValue::Time(static_cast<std::int32_t>(v));
        case 7:
            return rt::PlcValue::Word(static_cast<std::uint16_t>(v));
        case 8:
            return rt::PlcValue::Dword(v);
        default:
            return rt::PlcValue::Dint(static_cast<std::int32_t>(v));
    }
}

SimEngine::SimEngine(asio::any_io_executor ex, Send send, Log log)
    : ex_(std::move(ex)), send_(std::move(send)), log_(std::move(log)) {}

SimEngine::~SimEngine() { *alive_ = false; }

// A refused image returns before anything is touched, so the current program and its state remain
// as they were.
Result<> SimEngine::deploy(std::span<const std::uint8_t> image) {
    auto deployed = read_deploy_image(image);
    if (!deployed) return fail(std::move(deployed).error());
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : deployed->io_entries)
        entries.push_back({{"variable_index", e.variable_index},
                           {"direction", e.direction},
                           {"protocol", e.protocol},
                           {"channel", e.channel}});
    nlohmann::json names = nlohmann::json::array();
    for (const auto& s : deployed->program.variable_slots) names.push_back(s.name);
    log_({{"event", "deploy"},
          {"bytes", image.size()},
          {"instructions", deployed->program.instructions.size()},
          {"variables", std::move(names)},
          {"strings", deployed->program.name_constants.size()},
          {"io_entries", std::move(entries)}});
    // The bump makes a running loop's generation check fail when it next wakes, before the new VM
    // replaces the old one.
    ++generation_;  // a running program stops
    vm_.emplace(std::move(deployed->program), rt::RuntimeConfig{10, 1000});
    state_code_ = 0;
    error_text_.clear();
    // Breakpoints refer to lines of the previous program, so they are dropped with it.
    breakpoints_.clear();
    return Ok{};
}

void SimEngine::load(stc::CompiledProgram program, nlohmann::json log) {
    log_(std::move(log));
    ++generation_;
    vm_.emplace(std::move(program), rt::RuntimeConfig{10, 1000});
    state_code_ = 0;
    error_text_.clear();
    breakpoints_.clear();
}

rt::CycleStats SimEngine::stats() const { return vm_ ? vm_->stats() : rt::CycleStats{}; }

// The type name comes from the slot's own value and the value from a full watch snapshot taken for
// this one variable.
std::optional<std::pair<std::string, rt::PlcValue>> SimEngine::variable(
    const std::string& name) const {
    if (!vm_) return std::nullopt;
    const auto slot = vm_->memory().find_slot(name);
    if (!slot) return std::nullopt;
    const auto& own = vm_->memory().own_value(*slot);
    rt::WatchSnapshot rows;
    vm_->take_watch_snapshot(rows);
    return std::pair(std::string(rt::type_name_of(own)), rows.value(*slot));
}

// Every path logs the entry exactly once before acting, including empty, short and unknown frames.
void SimEngine::handle_frame(std::span<const std::uint8_t> f) {
    nlohmann::json entry = {{"event", "frame"}, {"bytes", f.size()}, {"hex", hex_prefix(f)}};
    if (f.empty()) {
        log_(entry);
        return;
    }
    const auto op = static_cast<TargetOpcode>(f[0]);
    // For opcodes whose payload is one u32 at byte 1; a frame under 5 bytes is logged as too short
    // and the command is skipped.
    auto with_u32 = [&](const char* name, const char* key) -> std::optional<std::uint32_t> {
        entry["op"] = name;
        if (f.size() < 5) {
            entry["error"] = "too short";
            log_(entry);
            return std::nullopt;
        }
        entry[key] = u32_at(f, 1);
        log_(entry);
        return u32_at(f, 1);
    };
    switch (op) {
        case TargetOpcode::Force: {
            entry["op"] = "FORCE";
            auto name = name_at(f, 1);
            // FORCE layout: opcode, name field, one type byte and four value bytes, so 3 + name +
            // 5 bytes; a name "x" needs 9.
            if (!name || f.size() < 3 + name->size() + 5) {
                entry["error"] = "too short";
                log_(entry);
                return;
            }
            const std::size_t at = 3 + name->size();
            entry["name_bytes"] = name->size();
            // Longer names are logged by length only, which keeps oversized names out of the log.
            if (name->size() <= 64) entry["name"] = *name;
            entry["type"] = f[at];
            entry["value"] = u32_at(f, at + 1);
            log_(entry);
            (void)force(*name, value_from_frame(f[at], u32_at(f, at + 1)));
            return;
        }
        case TargetOpcode::Unforce: {
            entry["op"] = "UNFORCE";
            auto name = name_at(f, 1);
            if (!name) {
                entry["error"] = "too short";
                log_(entry);
                return;
            }
            entry["name_bytes"] = name->size();
            if (name->size() <= 64) entry["name"] = *name;
            log_(entry);
            unforce(*name);
            return;
        }
        case TargetOpcode::Start:
            if (auto ms = with_u32("START", "cycle_ms")) start(*ms);
            return;
        case TargetOpcode::Stop:
            entry["op"] = "STOP";
            log_(entry);
            stop();
            return;
        case TargetOpcode::Step:
            entry["op"] = "STEP";
            log_(entry);
            step();
            return;
        case TargetOpcode::SetBreakpoint:
            if (auto line = with_u32("SET_BREAKPOINT", "line")) set_breakpoint(*line);
            return;
        case TargetOpcode::ClearBreakpoint:
            if (auto line = with_u32("CLEAR_BREAKPOINT", "line")) clear_breakpoint(*line);
            return;
        default:
            entry["op"] = "unknown";
            log_(entry);
            return;
    }
}

// Starting again while running bumps the generation, so the previous loop ends and only the new
// one runs; a cycle of 0 is raised to 1 ms.
void SimEngine::start(std::uint32_t cycle_ms) {
    if (!vm_) {
        send_(encode_error_frame("No program deployed"));
        return;
    }
    state_code_ = 1;
    asio::co_spawn(ex_, run_loop(++generation_, std::max<std::uint32_t>(cycle_ms, 1)),
                   asio::detached);
}

// An error state survives stop, so a failed program keeps reporting 3; a STATUS frame is sent even
// with no program loaded.
void SimEngine::stop() {
    ++generation_;
    if (state_code_ != 3) state_code_ = 0;
    send_(status_frame());
}

// Ends any running loop, marks the state paused and runs one cycle; on failure run_cycle has
// already sent ERROR and STATUS.
void SimEngine::step() {
    if (!vm_) {
        send_(encode_error_frame("No program deployed"));
        return;
    }
    ++generation_;
    state_code_ = 2;
    if (run_cycle()) report();
}

// Refusals go out both as an ERROR frame to the station and as the returned Result for in-process
// callers.
Result<> SimEngine::force(const std::string& name, rt::PlcValue value) {
    if (!vm_) {
        send_(encode_error_frame("No program deployed"));
        return fail(std::string("No program deployed"));
    }
    auto forced = vm_->vm_force_variable(name, std::move(value));
    if (!forced) {
        send_(encode_error_frame(forced.error()));
        return forced;
    }
    send_(var_update_frame());
    return Ok{};
}

// Without a program this does nothing and sends nothing.
void SimEngine::unforce(const std::string& name) {
    if (!vm_) return;
    vm_->vm_unforce_variable(name);
    send_(var_update_frame());
}

// Breakpoints are only stored and logged with the full set; run_cycle never consults them.
void SimEngine::set_breakpoint(std::uint32_t line) {
    breakpoints_.insert(line);
    log_({{"event", "breakpoint"}, {"op", "set"}, {"line", line}, {"lines", breakpoints_}});
}

void SimEngine::clear_breakpoint(std::uint32_t line) {
    breakpoints_.erase(line);
    log_({{"event", "breakpoint"}, {"op", "clear"}, {"line", line}, {"lines", breakpoints_}});
}

std::string SimEngine::state_text() const {
    static constexpr const char* names[] = {"stopped", "running", "paused", "error"};
    return names[state_code_];
}

std::uint64_t SimEngine::cycle_count() const { return vm_ ? vm_->stats().cycle_count : 0; }

nlohmann::json SimEngine::state_json() const {
    return {{"state", state_text()}, {"cycle_count", cycle_count()}};
}

// The cycle count is cut to 32 bits and the durations turned into microseconds for the STATUS
// frame.
Frame SimEngine::status_frame() const {
    const rt::CycleStats s = vm_ ? vm_->stats() : rt::CycleStats{};
    return encode_status_frame(state_code_, static_cast<std::uint32_t>(s.cycle_count),
                               micros(s.last_cycle_ms), micros(s.max_cycle_ms));
}

// At most 65535 entries go out; row i's type code is taken from the slot with the same index i.
Frame SimEngine::var_update_frame() const {
    std::vector<VarUpdateEntry> entries;
    if (vm_) {
        rt::WatchSnapshot rows;
        vm_->take_watch_snapshot(rows);
        const std::size_t n = std::min<std::size_t>(rows.size(), 65535);
        entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& own = vm_->memory().own_value(i);
            entries.push_back({rows.name(i), type_code_of(own), value_bits(rows.value(i))});
        }
    }
    return encode_var_update_frame(entries);
}

// A failed cycle bumps the generation so the calling loop stops, enters state 3, keeps the text
// for error_text(), then sends ERROR followed by STATUS.
bool SimEngine::run_cycle() {
    auto cycle = vm_->run_scan_cycle();
    if (cycle) return true;
    ++generation_;
    state_code_ = 3;
    error_text_ = cycle.error();
    send_(encode_error_frame(cycle.error()));
    send_(status_frame());
    return false;
}

void SimEngine::report() {
    send_(status_frame());
    send_(var_update_frame());
}

// Deadlines advance by cycle_ms from the previous deadline, not from now, so the period does not
// drift; after an overrun the deadline is already past and the wait returns at once. The wait's
// error code is ignored, so a cancelled wait only leads back to the loop check.
shell::Task<void> SimEngine::run_loop(std::uint64_t generation, std::uint32_t cycle_ms) {
    // The loop holds its own copy of the flag, so it can still read it after the engine is gone.
    auto alive = alive_;
    asio::steady_timer timer(ex_);
    auto next = std::chrono::steady_clock::now();
    while (*alive && generation == generation_) {
        if (!run_cycle()) co_return;
        report();
        next += std::chrono::milliseconds(cycle_ms);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace brannox::runtime_sim
