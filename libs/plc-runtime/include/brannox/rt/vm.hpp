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
//   vm.set_breakpoint_line(7);
//   vm.run_scan_cycle();                       // stops at line 7: run_state() is Paused
//   vm.step();  vm.resume();                   // DebugOutcome or an error text
//   Vm next = Vm::warm_restart(vm, new_program, config);  // values by name, FBs by position

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/rt/large_pages.hpp"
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

// Requests from outside the owner's lock to end a running scan (a stop, a new run, the process
// ending): while the count is above zero, a scan or debugger run ends at its next watchdog check.
using InterruptRequests = std::atomic<std::uint32_t>;

// Stopped: a new machine, or stopped by its owner (stop) or by an interrupt. Running: scans run.
// Paused: held inside a scan by a breakpoint or a debugger step (the scan goes on from there),
// or held between scans by its owner (hold). Error: the watchdog tripped; until the next scan.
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
    // Stopped: an interrupt ended the run (a stop or a new run is waiting for the machine).
    enum class Kind : std::uint8_t { BreakpointHit, Paused, Completed, Stopped };
    Kind kind = Kind::Completed;
    std::uint64_t index = 0;  // the breakpoint's instruction (not yet executed) for BreakpointHit
    friend bool operator==(const DebugOutcome&, const DebugOutcome&) = default;
};

// A flag per index, a bit each, read and set with plain shifts (std::vector<bool>'s reference
// finds the word with signed arithmetic, a cost the build pays at every instruction).
class BitList {
  public:
    BitList() = default;
    explicit BitList(std::size_t n) { assign(n); }
    void assign(std::size_t n) {
        size_ = n;
        words_.assign((n + 63) / 64, 0);
    }
    std::size_t size() const { return size_; }
    bool operator[](std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
    void set(std::size_t i) { set(words_.data(), i); }
    void reset(std::size_t i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
    // The words themselves, for a loop that keeps them at hand.
    std::uint64_t* words() { return words_.data(); }
    static void set(std::uint64_t* words, std::size_t i) {
        words[i >> 6] |= std::uint64_t{1} << (i & 63);
    }

  private:
    std::vector<std::uint64_t, sysmem::PrefaultedAllocator<std::uint64_t>> words_;
    std::size_t size_ = 0;
};

namespace fast {
struct BitsItem;  // a step of a fast op's bit-string expression (vm_fast.hpp)
}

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
    // but no forced values and no breakpoints. Uses the old machine's clock and
    // interrupt requests.
    static Vm warm_restart(const Vm& old, stc::CompiledProgram program, RuntimeConfig config);

    Vm(Vm&&) noexcept;
    Vm& operator=(Vm&&) noexcept;
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    ~Vm();

    // --- Scan cycle -------------------------------------------------------------------------
    // Runs the program once from instruction 0 with cleared operand and call stacks, until its
    // end, a breakpoint or a failing instruction (its text is returned; the statistics stay
    // unchanged). At its end the scan is counted and the watchdog checked: state Error "Cycle
    // time {:.2}ms exceeded watchdog {}ms" and the error "Watchdog timeout: {:.2}ms". A scan
    // that runs past the watchdog limit (an endless loop) is ended there with the same state
    // and texts.
    // At a breakpoint the scan pauses: run_state() is Paused, the scan is not counted yet and
    // the debugger (step, resume) goes on from there; a further run_scan_cycle finishes that
    // scan (up to the next breakpoint) instead of starting a new one. Only the time the scan
    // runs counts for its statistics and the watchdog, not the time it is paused.
    // An interrupt request ends the scan without counting it: run_state() is Stopped.
    Result<CycleStats> run_scan_cycle();
    CycleStats stats() const;
    const RunState& run_state() const { return run_state_; }
    const RuntimeConfig& config() const { return config_; }
    // A scan that has begun and not ended (paused at a breakpoint or by a step).
    bool scan_in_progress() const { return resume_ == Resume::AtPc; }
    // The owner stops the run: a scan in progress is abandoned (its effects so far stay), the
    // state becomes Stopped and the next run starts at instruction 0.
    void stop();
    // The owner holds the machine between scans (a single scan): the state becomes Paused.
    void hold();
    // The count of pending interrupt requests that scans and debugger runs look at.
    void set_interrupt_requests(std::shared_ptr<const InterruptRequests> requests) {
        interrupts_ = std::move(requests);
    }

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
    // Breakpoints map a source line to every instruction of that line (the program's end,
    // Halt, only when the line has nothing else).
    void set_breakpoint_line(std::uint64_t line);
    void clear_breakpoint_line(std::uint64_t line);
    std::vector<std::uint64_t> breakpoint_lines() const;
    // The line of the current position (see step/resume), absent when it has none.
    std::optional<std::uint64_t> current_line() const;
    std::uint64_t current_pc() const { return current_pc_; }
    // Debugger runs go on with the scan in progress, or begin a new scan (at instruction 0,
    // with cleared stacks) when there is none. A scan they finish is counted like any other,
    // with the watchdog; the state then returns to Running if the scan belonged to running
    // scans, else Stopped. While they leave a scan in progress the state is Paused.
    //
    // Advances one statement: runs until the next instruction of another source line (or a
    // breakpoint) and answers Paused there (BreakpointHit at a breakpoint). A step that
    // finishes the scan goes on into the next scan and stops before its first instruction; so
    // does a step that begins a new scan.
    Result<DebugOutcome> step();
    // Runs until a breakpoint, the end of the scan (Completed) or an error; breakpoints on the
    // line it resumes on are passed over until an instruction of another line runs. A run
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
    enum class Exit : std::uint8_t;
    enum class Mode : std::uint8_t;

  private:
    // Decodes the instructions into code_ and fuses them: at first from the program's list
    // (packed over itself as it is read, its pages past the packing given back, and kept as
    // packed_), afterwards again from packed_. Drops the plain form, which the next run needing
    // it decodes again.
    void decode(stc::PerInstruction<stc::Instruction>* program = nullptr);
    // The plain form: packed_ decoded into plain_code_, without fast ops.
    void build_plain();
    struct SlotFacts;  // what decoding a variable's load or store asks of the slots
    Op decode_one(const SlotFacts& slots, std::uint64_t pc, stc::Opcode opcode,
                  std::int32_t operand, stc::Opcode next_opcode, std::int32_t next_operand,
                  std::uint32_t literal, std::size_t& pushes, std::uint64_t* targets) const;
    std::uint64_t decode_run(const SlotFacts& slots, const stc::Instruction* instructions,
                             std::uint64_t pc, std::uint64_t to, Op* ops, std::uint8_t*& out,
                             std::size_t& pushes, std::uint64_t* targets) const;
    [[gnu::noinline]] Op decode_other(std::uint64_t pc, stc::Opcode opcode, std::int32_t operand,
                                      stc::Opcode next_opcode, std::int32_t next_operand,
                                      BitList& targets);
    // `pushes`: the program's instructions that push a number, a truth value or a time;
    // `targets`: a flag per instruction some jump or call lands on.
    void fuse(std::size_t pushes, const BitList& targets);
    void clear_stacks();
    template <Mode M>
    Exit run(std::uint64_t pc, bool test_first, std::uint64_t limit, bool step);
    // A scan without breakpoints from instruction 0, handing over to the plain form and back
    // as its fast ops ask.
    Exit run_fast();
    void begin_scan(RunState::Kind completes_to);
    void continue_scan();
    void suspend_scan();
    Result<Ok> end_scan(Exit e);
    Result<DebugOutcome> run_debug(bool step, std::uint64_t limit);
    std::vector<std::uint64_t> breakpoint_targets(std::uint64_t line) const;
    template <typename F>
    void for_each_instruction_of(std::uint64_t line, F&& f) const;
    std::string watchdog_error(double t_ms);
    bool grow_stack();
    Result<> fb_call(const Op& op);
    double elapsed_ms(Instant start) const;
    void count_scan(double t_ms);

    Memory memory_;
    std::size_t instruction_count_ = 0;  // the program's instructions, decoded into code_
    std::vector<stc::PouEntry> pou_table_;
    std::vector<std::string> name_constants_;
    // The program's instructions decoded, plus an end sentinel: each op holds the instruction
    // and what a scan without breakpoints runs there (the same, or a fast op), but the ops
    // displaced by a fast op's operands (flagged in displaced_).
    std::vector<Op, UninitializedPageAllocator<Op>> code_;
    BitList displaced_;
    // The instructions again, each as its opcode and its operand in a zigzag varint, from which
    // a force decodes them anew and the plain form is made: bytes, in the room of the
    // program's own instruction list, over which they were written.
    stc::PerInstruction<stc::Instruction> packed_;
    // Every instruction decoded alone (plus the sentinel): what scans with breakpoints and the
    // debugger run, and a fast op hands over to. Empty until first needed.
    std::vector<Op, FilledPageAllocator<Op>> plain_code_;
    std::vector<std::uint32_t> halts_;  // the instructions that are a Halt
    std::vector<PlcValue> fused_consts_;       // constants the fast ops read
    // The jump tables of CASE statements, each of its own size, where they were made.
    sysmem::Arena<std::uint32_t> case_tables_;
    // A text built-in of variables and constants, called on them where they are; its result
    // pushed, stored into slot z or added to the stack top; with `length`, LEN of its result.
    struct TextCall {
        stc::Opcode op;
        bool length;
        std::uint32_t count;
        std::uint32_t z;
        const PlcValue* args[4];
    };
    std::vector<TextCall> text_calls_;
    // The bit-string and integer expressions the fast ops compute in registers, step after
    // step, each ending with the store of its result.
    std::vector<fast::BitsItem> bits_items_;
    bool handlers_ready_ = false;              // code_'s handler offsets are filled in
    std::vector<PlcValue> literals_;           // the texts PushString and PushEnum push
    // The first line-map line of each instruction (kNoLine: none), as runs of instructions of
    // one line: a run starts at its `instruction` and ends where the next starts; the last
    // starts at the program's end, with no line. (The entries of the line map's own form, so
    // that the runs of the compiler's map are written over it as they are read.)
    using LineRun = stc::LineMapEntry;
    stc::PerInstruction<LineRun> line_runs_;
    void set_line_runs(stc::PerInstruction<stc::LineMapEntry>&& map);
    std::uint32_t line_at(std::uint64_t pc) const;
    // The same line per instruction (plus the end), which the debugger's runs read at every
    // instruction: made at the first of them.
    std::vector<std::uint32_t> line_of_;
    // The line-map entries line_of_ does not hold: a line beyond 32 bits, a second line of one
    // instruction, an instruction past the program's end.
    std::vector<stc::LineMapEntry> extra_lines_;

    // Operand stack: stack_[0, sp_) live, the rest empty values.
    std::vector<PlcValue> stack_;
    std::size_t sp_ = 0;
    std::vector<Frame> frames_;

    std::vector<TimerState> timers_;
    std::vector<CounterState> counters_;
    std::vector<bool> edge_bits_;

    std::unordered_set<std::uint64_t> breakpoints_;
    // Per instruction (plus the sentinel); empty until a breakpoint is set or the debugger runs.
    std::vector<std::uint8_t> bp_flags_;

    // The scan in progress: paused at current_pc_ (AtPc), or none (FromStart: the next run
    // starts at instruction 0). While it is paused, paused_at_ is when it stopped running;
    // completes_to_ is the state its end brings back.
    enum class Resume : std::uint8_t { FromStart, AtPc };
    Resume resume_ = Resume::FromStart;
    std::uint64_t current_pc_ = 0;
    Instant paused_at_{};
    RunState::Kind completes_to_ = RunState::Kind::Running;
    std::uint64_t debug_limit_ = kDebugRunInstructionLimit;
    std::shared_ptr<const InterruptRequests> interrupts_;

    std::vector<double> history_;  // ring of at most kCycleHistoryLength entries
    std::size_t history_head_ = 0;
    std::uint64_t cycle_count_ = 0;
    double last_cycle_ms_ = 0, avg_cycle_ms_ = 0, max_cycle_ms_ = 0;
    RunState run_state_;
    RuntimeConfig config_;
    MonotonicClock clock_;

    // Per run: error text, the scan's start (for the in-scan watchdog; moved on by the time the
    // scan was paused, so that the time since it is the time the scan ran).
    std::string error_;
    Instant scan_start_{};
    double watchdog_t_ = 0;
    // The instructions left before the next look at the clock: kept across the hand-overs
    // between the fast ops and the plain form within one scan.
    std::int64_t budget_ = 0;
};

}  // namespace brannox::rt
