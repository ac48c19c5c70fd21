#pragma once
// The PLC virtual machine: runs a compiled program scan by scan against its own input, output
// and memory images, with the standard timers, counters and edge triggers, forcing, the watch
// table, breakpoints by source line, single steps, cycle statistics and the watchdog.
//
// A Vm is a synchronous object without threads, timers or I/O of its own and is not safe for
// concurrent use: its owner serialises every call (the application keeps it behind an async
// mutex and calls run_scan_cycle from its scan task). Values cross the interface by copy.
//
// Typical use:
//   Vm vm(program, RuntimeConfig{10, 100});
//   auto stats = vm.run_scan_cycle();          // CycleStats or an error text
//   vm.set_breakpoint_line(7);  vm.resume();   // DebugOutcome or an error text
//   Vm next = Vm::warm_restart(vm, new_program, config);  // values by name, FBs by position

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/rt/memory.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::rt {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock that scan times, the in-scan watchdog and the timers read. Tests inject a
// fake one to drive time without sleeping.
using MonotonicClock = std::function<Instant()>;
MonotonicClock steady_clock_source();

struct RuntimeConfig {
    std::uint64_t scan_cycle_ms = 10;  // kept for the owner; the machine does not use it
    std::uint64_t max_cycle_ms = 100;  // watchdog limit of every scan
};

// Bounds that keep a faulty program from taking the machine's memory or time.
inline constexpr std::size_t kMaxOperandStack = 65536;
inline constexpr std::size_t kMaxCallDepth = 1024;
inline constexpr std::size_t kMaxFbInstances = 65536;  // per kind: timers, counters, edges
inline constexpr std::uint64_t kDebugRunInstructionLimit = 100'000'000;
// The longest text a string function builds (bytes): a longer result fails the scan instead of
// taking the machine's memory.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

struct RunState {
    enum class Kind : std::uint8_t { Stopped, Running, Paused, Error };
    Kind kind = Kind::Stopped;
    std::string error;  // set with Error
    // "stopped", "running", "paused" or "error".
    std::string_view name() const;
    friend bool operator==(const RunState&, const RunState&) = default;
};

struct CycleStats {
    std::vector<double> cycle_history;  // latest counted scans, oldest first, at most 200
    std::uint64_t cycle_count = 0;
    double last_cycle_ms = 0;
    double avg_cycle_ms = 0;
    double max_cycle_ms = 0;  // the longest scan measured, not the watchdog limit
};
inline constexpr std::size_t kCycleHistoryLength = 200;

struct TimerState {
    std::optional<Instant> start;  // absent while not timing
    std::int32_t et = 0;
    std::int32_t pt = 0;
    bool q = false;
    bool prev_in = false;
    std::uint8_t kind = 0;  // 0 TON, 1 TOF, 2 TP
    friend bool operator==(const TimerState&, const TimerState&) = default;
};

struct CounterState {
    std::int32_t cv = 0;
    std::int32_t pv = 0;
    std::uint8_t kind = 0;  // 2 once called as CTUD
    bool q = false;         // QU for CTUD
    bool prev_cu = false;
    bool prev_cd = false;
    friend bool operator==(const CounterState&, const CounterState&) = default;
};

struct FbSnapshot {
    std::vector<TimerState> timers;
    std::vector<CounterState> counters;
    std::vector<bool> edge_bits;
};

struct DebugOutcome {
    enum class Kind : std::uint8_t { BreakpointHit, Paused, Completed };
    Kind kind = Kind::Completed;
    std::uint64_t index = 0;  // the breakpoint's instruction (not yet executed) for BreakpointHit
    friend bool operator==(const DebugOutcome&, const DebugOutcome&) = default;
};

class Vm {
  public:
    // Builds a machine from the program (taken over): slots at their initial values, nothing
    // forced, empty instance lists, no breakpoints, zero statistics, state Stopped.
    Vm(stc::CompiledProgram program, RuntimeConfig config,
       MonotonicClock clock = steady_clock_source());
    static Vm create(stc::CompiledProgram program, std::uint64_t scan_cycle_ms,
                     std::uint64_t max_cycle_ms) {
        return Vm(std::move(program), RuntimeConfig{scan_cycle_ms, max_cycle_ms});
    }
    // A new machine for `program` that carries over the old machine's variable values by name
    // and its timer, counter and edge-trigger instances by position (lists grown as needed),
    // but no forced values and no breakpoints. Uses the old machine's clock.
    static Vm warm_restart(const Vm& old, stc::CompiledProgram program, RuntimeConfig config);

    Vm(Vm&&) noexcept;
    Vm& operator=(Vm&&) noexcept;
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    ~Vm();

    // --- Scan cycle -------------------------------------------------------------------------
    // Runs the program once from instruction 0 with cleared operand and call stacks, until its
    // end, a breakpoint (a normal end of the scan) or a failing instruction (its text is
    // returned; the statistics stay unchanged). Then counts the scan and checks the watchdog:
    // state Error "Cycle time {:.2}ms exceeded watchdog {}ms" and the error "Watchdog timeout:
    // {:.2}ms". A scan that runs past the watchdog limit (an endless loop) is ended there with
    // the same state and texts.
    Result<CycleStats> run_scan_cycle();
    CycleStats stats() const;
    const RunState& run_state() const { return run_state_; }
    const RuntimeConfig& config() const { return config_; }

    // --- Watch and force --------------------------------------------------------------------
    std::vector<WatchedVariable> watched_variables() const { return memory_.watched_variables(); }
    void take_watch_snapshot(WatchSnapshot& into) const { memory_.take_watch_snapshot(into); }
    // Error "Variable '{}' not found".
    Result<> vm_force_variable(std::string_view name, PlcValue value);
    void vm_unforce_variable(std::string_view name);
    const Memory& memory() const { return memory_; }
    // Writes an image element (simulation inputs); indices of 256 or more are ignored.
    void write_io(IoImage image, std::size_t index, PlcValue value) {
        memory_.write_io(image, index, std::move(value));
    }

    // --- Debugger ---------------------------------------------------------------------------
    // Breakpoints map a source line to every instruction of that line.
    void set_breakpoint_line(std::uint64_t line);
    void clear_breakpoint_line(std::uint64_t line);
    std::vector<std::uint64_t> breakpoint_lines() const;
    // The line of the current position (see step/resume), absent when it has none.
    std::optional<std::uint64_t> current_line() const;
    std::uint64_t current_pc() const { return current_pc_; }
    // Executes exactly one instruction from the debugger's position and answers Paused with the
    // position on the next instruction; answers BreakpointHit without executing when a fresh
    // run (from instruction 0) starts on a breakpoint.
    Result<DebugOutcome> step();
    // Runs from the debugger's position until a breakpoint, the end of the program (Completed)
    // or an error; a run that resumes at a breakpoint executes that instruction first. After
    // Completed or an error the next run starts at instruction 0 with cleared stacks. A run
    // pauses (Paused) after kDebugRunInstructionLimit instructions.
    Result<DebugOutcome> resume();
    // Instructions after which a continue pauses (default kDebugRunInstructionLimit).
    void set_debug_run_limit(std::uint64_t instructions) { debug_limit_ = instructions; }

    // --- Warm restart -----------------------------------------------------------------------
    std::vector<std::pair<std::string, PlcValue>> snapshot_variables() const;
    void restore_variables(const std::vector<std::pair<std::string, PlcValue>>& saved);
    FbSnapshot snapshot_fb_state() const;
    void restore_fb_state(const FbSnapshot& saved);

    // --- Inspection (tests, tools) ----------------------------------------------------------
    std::size_t operand_stack_size() const;
    std::vector<PlcValue> operand_stack() const;  // bottom first
    std::size_t call_depth() const { return frames_.size(); }
    const std::vector<TimerState>& timers() const { return timers_; }
    const std::vector<CounterState>& counters() const { return counters_; }
    const std::vector<bool>& edge_bits() const { return edge_bits_; }
    const MonotonicClock& clock() const { return clock_; }

    struct Frame {
        std::uint64_t return_pc;
        std::size_t stack_base;
    };
    struct Op;  // a pre-decoded instruction
    struct ExprNode;
    enum class Exit : std::uint8_t;
    enum class Mode : std::uint8_t;

  private:
    void decode();
    void fuse();
    void clear_stacks();
    template <Mode M>
    Exit run(std::uint64_t pc, bool test_first, std::uint64_t limit);
    Result<DebugOutcome> run_debug(std::uint64_t limit);
    std::string watchdog_error(double t_ms);
    bool grow_stack();
    Result<> fb_call(const Op& op);
    double elapsed_ms(Instant start) const;
    void count_scan(double t_ms);

    Memory memory_;
    std::vector<stc::Instruction> instructions_;
    std::vector<stc::LineMapEntry> line_map_;
    std::vector<stc::PouEntry> pou_table_;
    std::vector<std::string> name_constants_;
    std::vector<Op> code_;  // instructions_ decoded, plus an end sentinel
    // code_ with frequent sequences fused into one op at their first instruction (the others
    // stay as they are, so jumps into a sequence still work); only scans without breakpoints
    // run it, the debugger always sees every instruction.
    std::vector<Op> fast_;
    std::vector<PlcValue> fused_consts_;  // constants the fused ops read
    // Fused expressions: their leaves (operands as fused ops encode them, then resolved) and
    // their operations.
    std::vector<std::uint32_t> expr_leaf_codes_;
    std::vector<const PlcValue*> expr_leaves_;
    std::vector<ExprNode> expr_nodes_;
    std::vector<PlcValue> literals_;      // the texts PushString and PushEnum push
    std::vector<std::uint64_t> line_of_;  // instruction -> its first line-map line

    // Operand stack: stack_[0, sp_) live, the rest empty values.
    std::vector<PlcValue> stack_;
    std::size_t sp_ = 0;
    std::vector<Frame> frames_;

    std::vector<TimerState> timers_;
    std::vector<CounterState> counters_;
    std::vector<bool> edge_bits_;

    std::unordered_set<std::uint64_t> breakpoints_;
    std::vector<std::uint8_t> bp_flags_;  // per instruction (plus the sentinel)

    // Debugger position: where the next debugger run starts.
    enum class Resume : std::uint8_t { FromStart, AtPc };
    Resume resume_ = Resume::FromStart;
    std::uint64_t current_pc_ = 0;
    bool pause_ = false;
    bool paused_at_end_ = false;
    std::uint64_t debug_limit_ = kDebugRunInstructionLimit;

    std::vector<double> history_;  // ring of at most kCycleHistoryLength entries
    std::size_t history_head_ = 0;
    std::uint64_t cycle_count_ = 0;
    double last_cycle_ms_ = 0, avg_cycle_ms_ = 0, max_cycle_ms_ = 0;
    RunState run_state_;
    RuntimeConfig config_;
    MonotonicClock clock_;

    // Per run: error text, the scan's start (for the in-scan watchdog).
    std::string error_;
    Instant scan_start_{};
    double watchdog_t_ = 0;
};

}  // namespace brannox::rt
