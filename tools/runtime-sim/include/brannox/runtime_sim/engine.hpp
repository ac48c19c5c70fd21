#pragma once
// The program side of the test runtime: a deployed image loaded onto the bytecode machine, run
// by START, STOP and STEP, forced by FORCE and UNFORCE, with breakpoints only recorded. What it
// reports goes out as frames through `send`; what it does is told through `log`. Independent of
// the transport, so that other roads to the same runtime (a gRPC service) can drive it too.
// Not thread-safe: every call on the thread of the executor it was made with.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "brannox/app/target/deploy_image.hpp"
#include "brannox/app/target/protocol.hpp"
#include "brannox/result.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/shell/async.hpp"

namespace brannox::runtime_sim {

using app::target::Frame;

class SimEngine {
  public:
    using Send = std::function<void(const Frame&)>;
    using Log = std::function<void(nlohmann::json)>;
    SimEngine(boost::asio::any_io_executor ex, Send send, Log log);
    ~SimEngine();

    // Checks and loads a deploy image; the error is the reason for the refusal. A running
    // program stops.
    Result<> deploy(std::span<const std::uint8_t> image);
    // Loads a program that came in another form (the gRPC road's binary encoding); `log` is
    // written as the deploy event.
    void load(stc::CompiledProgram program, nlohmann::json log);
    // One command frame from the station.
    void handle_frame(std::span<const std::uint8_t> frame);

    void start(std::uint32_t cycle_ms);
    void stop();
    void step();
    Result<> force(const std::string& name, rt::PlcValue value);
    void unforce(const std::string& name);
    void set_breakpoint(std::uint32_t line);
    void clear_breakpoint(std::uint32_t line);

    // "stopped", "running", "paused" or "error", and the cycles run since the deployment.
    std::string state_text() const;
    std::uint64_t cycle_count() const;
    bool loaded() const { return vm_.has_value(); }
    // 0 stopped, 1 running, 2 paused, 3 error: the codes of the STATUS frame.
    std::uint8_t state_code() const { return state_code_; }
    rt::CycleStats stats() const;
    // The variable's type name and current value; none for a name the program does not have.
    std::optional<std::pair<std::string, rt::PlcValue>> variable(const std::string& name) const;
    // The last cycle's failure text, empty when there was none.
    const std::string& error_text() const { return error_text_; }
    nlohmann::json state_json() const;

    Frame status_frame() const;
    Frame var_update_frame() const;

  private:
    shell::Task<void> run_loop(std::uint64_t generation, std::uint32_t cycle_ms);
    bool run_cycle();  // false after a failed cycle (ERROR sent)
    void report();

    boost::asio::any_io_executor ex_;
    Send send_;
    Log log_;
    std::optional<rt::Vm> vm_;
    std::uint8_t state_code_ = 0;  // 0 stopped, 1 running, 2 paused, 3 error
    std::string error_text_;
    std::uint64_t generation_ = 0;
    std::set<std::uint32_t> breakpoints_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The value a FORCE frame's type code and 32-bit value stand for.
rt::PlcValue value_from_frame(std::uint8_t type_code, std::uint32_t value);

}  // namespace brannox::runtime_sim
