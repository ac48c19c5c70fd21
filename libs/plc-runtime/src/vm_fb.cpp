/*
 * Runs the standard timer, counter and edge function blocks for the machine's function-block
 * instructions. fb_call reads a block's inputs from the top of the value stack and keeps each
 * instance's state in timers_, counters_ or edge_bits_, at the index the instruction's operand
 * names. It then writes the outputs over the input slots. The state lists grow on first use of an
 * instance, up to kMaxFbInstances, and never shrink.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "brannox/rt/vm.hpp"
#include "vm_values.hpp"

namespace brannox::rt {

using stc::Opcode;
using stc::ValueKind;
using namespace detail;
using namespace stc::views;
using namespace vm_detail;

// ------------------------------------------------------------------------------------------
// Standard function blocks.
// ------------------------------------------------------------------------------------------

namespace {

// A clock reading earlier than start gives 0, so ET is never negative.
std::int32_t elapsed_ms_i32(Instant now, Instant start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    // Saturates instead of wrapping after 24.8 days.
    if (ms <= 0) return 0;
    if (ms > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(ms);
}

// Resizes a short list to instance + 1 with value-initialized entries, so instance 5 on an empty
// list gives 6 entries; an instance at or past kMaxFbInstances fails with a message naming what.
template <typename T>
Result<> grow_to(std::vector<T>& list, std::uint64_t instance, std::string_view what) {
    if (instance >= kMaxFbInstances)
        return fail(std::string(what) + ": instance " + std::to_string(instance) +
                    " beyond the limit of " + std::to_string(kMaxFbInstances) + " instances");
    if (list.size() <= instance) list.resize(instance + 1);
    return Ok{};
}

}  // namespace

Result<> Vm::fb_call(const Op& op) {
    PlcValue* const base = stack_.data();
    PlcValue* sp = base + sp_;
    // On underflow it resets every value on the stack and empties it, so the failing call leaves
    // nothing behind.
    const auto pops = [&](std::size_t k) -> bool {
        if (sp_ >= k) return true;
        for (std::size_t i = 0; i < sp_; ++i) base[i] = PlcValue();
        sp_ = 0;
        return false;
    };
    const std::uint64_t instance = operand_index(op.a);
    switch (op.source) {
        case Opcode::TonCall:
        case Opcode::TofCall:
        case Opcode::TpCall: {
            // PT is at sp[-2] and IN at sp[-1]; ET and Q are written back to the same two slots,
            // so the depth is unchanged.
            if (!pops(2)) return fail("Stack underflow");
            const bool in = as_bool(sp[-1]);
            const std::int32_t pt = as_i32(sp[-2]);
            if (auto r = grow_to(timers_, instance, stc::opcode_name(op.source)); !r) {
                sp[-1] = PlcValue();
                sp[-2] = PlcValue();
                sp_ -= 2;
                return r;
            }
            TimerState& t = timers_[instance];
            // 0 is TON, 1 TOF, 2 TP; kind and PT are refreshed on every call.
            t.kind = op.source == Opcode::TonCall ? 0 : op.source == Opcode::TofCall ? 1 : 2;
            t.pt = pt;
            // The clock is read at most once per call, so every measurement in one call sees the
            // same instant.
            std::optional<Instant> now_cache;
            const auto now = [&] {
                if (!now_cache) now_cache = clock_();
                return *now_cache;
            };
            // ET runs from the start instant up to PT and stays there, as IEC 61131-3 defines
            // it; answers whether PT has been reached.
            const auto measure = [&] {
                const std::int32_t elapsed = elapsed_ms_i32(now(), *t.start);
                // With PT 100 and 150 ms elapsed, ET is 100 and measure returns true; a PT of 0 or
                // less gives ET 0 and true at once.
                t.et = std::min(elapsed, std::max<std::int32_t>(t.pt, 0));
                return elapsed >= t.pt;
            };
            switch (t.kind) {
                case 0:  // TON
                    if (in) {
                        if (!t.start) t.start = now();
                        // With PT 500: after 300 ms ET is 300 and Q false, after 600 ms ET is 500
                        // and Q true.
                        t.q = measure();
                    } else {
                        t.start.reset();
                        t.et = 0;
                        t.q = false;
                    }
                    break;
                case 1:  // TOF
                    if (in) {
                        t.q = true;
                        t.start.reset();
                        t.et = 0;
                    } else if (t.prev_in) {
                        // The falling edge starts the off-delay; measuring at once clears Q in the
                        // same call when PT is 0 or less.
                        t.start = now();
                        if (measure()) t.q = false;
                    } else if (t.start) {
                        // Start is not reset when Q falls, so ET stays at PT until IN rises again.
                        if (measure()) t.q = false;
                    }
                    break;
                default:  // TP
                    if (in && !t.prev_in) {
                        t.start = now();
                        t.q = true;
                        if (measure()) t.q = false;
                    } else if (t.start && t.q) {
                        if (measure()) t.q = false;
                    }
                    break;
            }
            t.prev_in = in;
            sp[-2] = PlcValue::Time(t.et);
            sp[-1] = PlcValue::Bool(t.q);
            return Ok{};
        }
        case Opcode::CtuCall:
        case Opcode::CtdCall: {
            // PV is at sp[-3], R or LD at sp[-2], CU or CD at sp[-1]; CV and Q take the lower two
            // slots and the stack shrinks by one.
            if (!pops(3)) return fail("Stack underflow");
            const bool edge_in = as_bool(sp[-1]);  // CU or CD
            const bool reset = as_bool(sp[-2]);    // R or LD
            const std::int32_t pv = as_i32(sp[-3]);
            auto r = grow_to(counters_, instance, stc::opcode_name(op.source));
            if (!r) {
                for (int i = 1; i <= 3; ++i) sp[-i] = PlcValue();
                sp_ -= 3;
                return r;
            }
            CounterState& c = counters_[instance];
            c.pv = pv;
            if (op.source == Opcode::CtuCall) {
                if (reset) {
                    c.cv = 0;
                    c.q = false;
                } else {
                    if (edge_in && !c.prev_cu)
                        c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) + 1u);
                    c.q = c.cv >= c.pv;
                }
                // Updated during reset too, so a CU held high while R is released does not count.
                c.prev_cu = edge_in;
            } else {
                if (reset) {
                    c.cv = c.pv;
                    c.q = false;
                } else {
                    if (edge_in && !c.prev_cd)
                        c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) - 1u);
                    c.q = c.cv <= 0;
                }
                c.prev_cd = edge_in;
            }
            sp[-3] = PlcValue::Dint(c.cv);
            sp[-2] = PlcValue::Bool(c.q);
            sp[-1] = PlcValue();
            sp_ -= 1;
            return Ok{};
        }
        case Opcode::CtudCall: {
            // PV is at sp[-5], LD at sp[-4], CD at sp[-3], R at sp[-2], CU at sp[-1]; CV and QU go
            // back at sp[-5] and sp[-4], and the stack shrinks by three.
            if (!pops(5)) return fail("Stack underflow");
            const bool cu = as_bool(sp[-1]);
            const bool reset = as_bool(sp[-2]);
            const bool cd = as_bool(sp[-3]);
            const bool load = as_bool(sp[-4]);
            const std::int32_t pv = as_i32(sp[-5]);
            auto r = grow_to(counters_, instance, "CtudCall");
            if (!r) {
                for (int i = 1; i <= 5; ++i) sp[-i] = PlcValue();
                sp_ -= 5;
                return r;
            }
            CounterState& c = counters_[instance];
            c.kind = 2;
            c.pv = pv;
            // R wins over LD, and LD over counting; a CU edge and a CD edge in the same call
            // cancel.
            if (reset) {
                c.cv = 0;
            } else if (load) {
                c.cv = c.pv;
            } else {
                if (cu && !c.prev_cu)
                    c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) + 1u);
                if (cd && !c.prev_cd)
                    c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) - 1u);
            }
            c.q = c.cv >= c.pv;
            c.prev_cu = cu;
            c.prev_cd = cd;
            sp[-5] = PlcValue::Dint(c.cv);
            sp[-4] = PlcValue::Bool(c.q);
            for (int i = 1; i <= 3; ++i) sp[-i] = PlcValue();
            sp_ -= 3;
            return Ok{};
        }
        case Opcode::RTrigCall:
        case Opcode::FTrigCall: {
            if (!pops(1)) return fail("Stack underflow");
            const bool clk = as_bool(sp[-1]);
            if (instance >= kMaxFbInstances || edge_bits_.size() <= instance) {
                auto r = grow_to(edge_bits_, instance, stc::opcode_name(op.source));
                if (!r) {
                    sp[-1] = PlcValue();
                    sp_ -= 1;
                    return r;
                }
            }
            const bool prev = edge_bits_[instance];
            // A new instance remembers CLK as false: CLK 1,1,0 gives R_TRIG 1,0,0 and F_TRIG
            // 0,0,1.
            const bool q = op.source == Opcode::RTrigCall ? (clk && !prev) : (!clk && prev);
            edge_bits_[instance] = clk;
            sp[-1] = PlcValue::Bool(q);
            return Ok{};
        }
        default:
            return Ok{};
    }
}

}  // namespace brannox::rt
