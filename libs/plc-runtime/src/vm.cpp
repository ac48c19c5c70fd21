#include "brannox/rt/vm.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#include "vm_ops.hpp"

// The machine in parts: vm.cpp builds it and keeps its values (stacks, forcing, snapshots,
// warm restart); vm_decode.cpp decodes and fuses the program (vm_ops.hpp is the decoded form,
// vm_values.hpp the value helpers both it and the loop use); vm_dispatch.cpp is the dispatch
// loop, with the fused ops' code in vm_fused_ops.inc; vm_fb.cpp the standard function blocks,
// vm_scan.cpp the scan cycle and its statistics, vm_watchdog.cpp the watchdog and
// vm_debug.cpp the debugger.

namespace brannox::rt {

using stc::Opcode;
using namespace vm_detail;

MonotonicClock steady_clock_source() {
    return [] { return std::chrono::steady_clock::now(); };
}

std::string_view RunState::name() const {
    switch (kind) {
        case Kind::Stopped:
            return "stopped";
        case Kind::Running:
            return "running";
        case Kind::Paused:
            return "paused";
        case Kind::Error:
            return "error";
    }
    return "stopped";
}

Vm::Vm(stc::CompiledProgram program, RuntimeConfig config, MonotonicClock clock)
    : memory_(std::move(program.variable_slots)),
      pou_table_(std::move(program.pou_table)),
      name_constants_(std::move(program.name_constants)),
      config_(config),
      clock_(clock ? std::move(clock) : steady_clock_source()) {
    stack_.resize(256);
    frames_.reserve(16);
    // The line map first, whose runs are kept in its room (or which is let go) before the
    // decoded form is built; the instructions live on packed over themselves (packed_), which
    // decode() reads again when a force changes what a slot's loads and stores do, and the plain
    // form is made from.
    instruction_count_ = program.instructions.size();
    set_line_runs(std::move(program.line_map));
    // Straight from the instructions, whose pages are given back as they are read (but for
    // those the packing is written over), so that they and the ops (whose pages are taken only
    // as they are written) are never held whole at once.
    decode(&program.instructions);
}

void Vm::set_line_runs(stc::PerInstruction<stc::LineMapEntry>&& map) {
    const std::uint64_t n = instruction_count_;
    line_runs_.clear();
    extra_lines_.clear();
    // Each instruction has the line of its first entry; a further entry of an instruction, an
    // entry past the program's end and a line beyond 32 bits are kept apart too.
    const auto line_of_entry = [](const stc::LineMapEntry& e) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(e.line, kNoLine - 1));
    };
    // The compiler's map has an entry per instruction, in their order, of a line of 32 bits:
    // its runs are read in one pass, an entry that ends no run in one comparison, and written
    // over the entries already read (there are never more runs than entries), so that they
    // take no page of their own. Any other map is read as below.
    // Both read an entry as one word, the instruction in its low half.
    static_assert(sizeof(stc::LineMapEntry) == 8 && offsetof(stc::LineMapEntry, line) == 4);
    if (map.size() == n && n > 0) {
        stc::LineMapEntry* const e = map.data();
        std::uint64_t k = 0, runs = 0;
        if (e[0].instruction == 0 && e[0].line < kNoLine - 1) {
            runs = 1;  // the first entry is the first run
            for (std::uint64_t key = ++k | std::uint64_t{e[0].line} << 32; k < n; ++k, ++key) {
                std::uint64_t word;
                std::memcpy(&word, e + k, sizeof word);
                if (word == key) continue;  // the run goes on
                if (e[k].instruction != k || e[k].line >= kNoLine - 1) break;
                e[runs++] = e[k];
                key = k | std::uint64_t{e[k].line} << 32;
            }
        }
        if (k == n) {
            map.resize(runs);
            map.push_back({n, kNoLine});
            line_runs_ = std::move(map);
            // Its pages past the runs go back, on the heap too, where copying the runs at their
            // size would cost about as much as reading the map.
            sysmem::release_unused_pages(line_runs_.data(), line_runs_.size() * sizeof(LineRun),
                                         line_runs_.capacity() * sizeof(LineRun));
            return;
        }
        // Not of that form past entry k: the entries before it, each its own instruction's of
        // its run's line, are written back from the runs (from the last, whose entries lie at
        // or after the run itself), and the map is read as any other.
        if (runs != 0) {
            std::uint64_t r = runs - 1;
            stc::LineMapEntry run = e[r];
            for (std::uint64_t i = k; i-- > 0;) {
                if (run.instruction > i) run = e[--r];
                e[i] = stc::LineMapEntry(i, run.line);
            }
        }
    }
    // Room for the most there can be (a run per instruction and the end), of which only the
    // pages filled are taken: the list is never copied as it grows.
    line_runs_.reserve(n + 1);
    std::uint32_t last = kNoLine;  // the line of the last run
    const auto add = [&](std::uint64_t first, std::uint32_t line) {
        if (line == last && !line_runs_.empty()) return;
        line_runs_.push_back({static_cast<std::uint32_t>(first), line});
        last = line;
    };
    // The compiler's order, by instruction, in one pass; any other through a table.
    std::uint64_t next = 0;  // the first instruction without an entry yet
    bool ordered = true;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // The usual entries: the next instructions', of the last run's line (read as one word).
        if (last < kNoLine - 1 && next < n) {
            const std::uint64_t key = next | std::uint64_t{last} << 32;
            const auto limit = static_cast<std::uint64_t>(
                std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n - next), map.end() - it));
            const stc::LineMapEntry* const from = &*it;
            std::uint64_t same = 0;
            for (; same < limit; ++same) {
                std::uint64_t word;
                std::memcpy(&word, from + same, sizeof word);
                if (word != key + same) break;
            }
            it += static_cast<std::ptrdiff_t>(same);
            next += same;
            if (it == map.end()) break;
        }
        const stc::LineMapEntry& e = *it;
        // The next instruction's, of a line of 32 bits.
        if (e.instruction == next && e.instruction < n && e.line < kNoLine - 1) [[likely]] {
            if (e.line != last) add(e.instruction, e.line);
            ++next;
            continue;
        }
        if (e.instruction >= next && e.instruction < n) {
            if (e.instruction > next) add(next, kNoLine);
            if (const std::uint32_t line = line_of_entry(e); line != last) add(e.instruction, line);
            next = std::uint64_t{e.instruction} + 1;
            if (e.line >= kNoLine - 1) [[unlikely]]
                extra_lines_.push_back(e);
        } else if (e.instruction + std::uint64_t{1} < next) {
            ordered = false;
            break;
        } else {
            extra_lines_.push_back(e);
        }
    }
    if (ordered) {
        if (next < n) add(next, kNoLine);
    } else {
        line_runs_.clear();
        extra_lines_.clear();
        last = kNoLine;
        std::vector<std::uint32_t> lines(n, kNoLine);
        for (const auto& e : map) {
            const bool first = e.instruction < n && lines[e.instruction] == kNoLine;
            if (first) lines[e.instruction] = line_of_entry(e);
            if (!first || e.line >= kNoLine - 1) extra_lines_.push_back(e);
        }
        for (std::uint64_t i = 0; i < n; ++i) add(i, lines[i]);
    }
    line_runs_.push_back({n, kNoLine});
    sysmem::fit_room(line_runs_);
    extra_lines_.shrink_to_fit();
    stc::PerInstruction<stc::LineMapEntry>().swap(map);  // let go before the decoded form is built
}

std::uint32_t Vm::line_at(std::uint64_t pc) const {
    const auto after =
        std::upper_bound(line_runs_.begin(), line_runs_.end(), pc,
                         [](std::uint64_t at, const LineRun& r) { return at < r.instruction; });
    return after == line_runs_.begin() ? kNoLine : std::prev(after)->line;
}

Vm::Vm(Vm&&) noexcept = default;
Vm& Vm::operator=(Vm&&) noexcept = default;
Vm::~Vm() = default;

Vm Vm::warm_restart(const Vm& old, stc::CompiledProgram program, RuntimeConfig config) {
    auto values = old.snapshot_variables();
    auto fbs = old.snapshot_fb_state();
    Vm vm(std::move(program), config, old.clock_);
    vm.interrupts_ = old.interrupts_;
    if (!values.empty()) vm.restore_variables(values);
    vm.restore_fb_state(fbs);
    return vm;
}

void Vm::clear_stacks() {
    for (std::size_t i = 0; i < sp_; ++i) stack_[i] = PlcValue();
    sp_ = 0;
    frames_.clear();
}

std::size_t Vm::operand_stack_size() const { return sp_; }
std::vector<PlcValue> Vm::operand_stack() const {
    return std::vector<PlcValue>(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(sp_));
}

bool Vm::grow_stack() {
    if (stack_.size() >= kMaxOperandStack) return false;
    stack_.resize(std::min(stack_.size() * 2, kMaxOperandStack));
    return true;
}

// ------------------------------------------------------------------------------------------
// Forcing and warm restart.
// ------------------------------------------------------------------------------------------

Result<> Vm::vm_force_variable(std::string_view name, PlcValue value) {
    auto slot = memory_.find_slot(name);
    const bool was_forced = slot && memory_.is_forced(*slot);
    auto r = memory_.force_variable_by_name(name, std::move(value));
    if (r && !was_forced) decode();
    return r;
}

void Vm::vm_unforce_variable(std::string_view name) {
    auto slot = memory_.find_slot(name);
    if (!slot || !memory_.is_forced(*slot)) return;
    memory_.unforce_variable_by_name(name);
    decode();
}

std::vector<std::pair<std::string, PlcValue>> Vm::snapshot_variables() const {
    std::vector<std::pair<std::string, PlcValue>> out;
    out.reserve(memory_.slot_count());
    for (std::size_t i = 0; i < memory_.slot_count(); ++i)
        out.emplace_back(memory_.slot_name(i), memory_.own_value(i));
    return out;
}

void Vm::restore_variables(const std::vector<std::pair<std::string, PlcValue>>& saved) {
    for (const auto& [name, value] : saved) (void)memory_.set_variable_by_name(name, value);
}

FbSnapshot Vm::snapshot_fb_state() const { return FbSnapshot{timers_, counters_, edge_bits_}; }

void Vm::restore_fb_state(const FbSnapshot& saved) {
    if (timers_.size() < saved.timers.size()) timers_.resize(saved.timers.size());
    std::copy(saved.timers.begin(), saved.timers.end(), timers_.begin());
    if (counters_.size() < saved.counters.size()) counters_.resize(saved.counters.size());
    std::copy(saved.counters.begin(), saved.counters.end(), counters_.begin());
    if (edge_bits_.size() < saved.edge_bits.size()) edge_bits_.resize(saved.edge_bits.size());
    std::copy(saved.edge_bits.begin(), saved.edge_bits.end(), edge_bits_.begin());
}

}  // namespace brannox::rt
