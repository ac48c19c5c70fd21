#pragma once
// The test runtime: a remote runtime of the WebSocket kind for the tests and benchmarks, on
// 127.0.0.1 only. It serves "/ws/plc" (the binary frame protocol), POST "/api/deploy" and GET
// "/api/state" on one port, runs deployed programs on the bytecode machine (SimEngine), writes a
// JSON line per frame and request to its log, and takes JSON control lines that make it
// misbehave on purpose (stalled handshakes, a reader that stops, ignored Close, dropped TCP,
// garbage, floods, chosen HTTP answers).
//
// Test support only: the protocol has no authentication, so this is never shipped.
//
// Control lines, each an object with "cmd":
//   {"cmd":"stall_handshake","on":true}   accept TCP but never answer a WebSocket upgrade
//   {"cmd":"stop_reading","on":true}      stop reading WebSocket messages (so Close goes unanswered
//                                         too); new connections get a small receive buffer
//   {"cmd":"ignore_close","on":true}      the same for the closing handshake alone
//   {"cmd":"drop"}                        close the TCP connections of all WebSocket clients
//   {"cmd":"garbage","hex":"..."}         write raw bytes to their TCP connections
//   {"cmd":"send","hex":"..."}            send a binary message
//   {"cmd":"send","size":N,"op":B}        send a binary message of N bytes starting with B
//   {"cmd":"text","text":"..."}           send a text message
//   {"cmd":"ping"}                        send a Ping
//   {"cmd":"close"}                       start the closing handshake from the runtime's side
//   {"cmd":"status"}                      send a STATUS frame now
//   {"cmd":"flood","count":N,"vars":V,"interval_us":U}
//                                         send N VAR_UPDATEs of V variables (the first two hold a
//                                         sequence number and the send time in microseconds)
//   {"cmd":"http","status":S,"body":"...","huge":N,"silence":true}
//                                         the next HTTP answer: status and body, a body of N
//                                         bytes, or no answer at all
//   {"cmd":"grpc","method":"ForceVariable","reply":"stall"|"refuse"|"fail","error":"..."}
//                                         the next gRPC call of that method: no answer, a
//                                         FailedPrecondition status, or success false
// With a gRPC port it also serves plc_runtime.PlcRuntime there (programs in the compact binary
// encoding), and with an mDNS name it announces itself under "_brannox-runtime._tcp.local."
// (the gRPC port when there is one, else the WebSocket port; 127.0.0.1 and ::1).
// Log lines: {"event":"listening"|"grpc"|"ws-open"|"ws-closed"|"frame"|"request"|"deploy"|
// "breakpoint"|"control",...}.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "brannox/result.hpp"

namespace brannox::runtime_sim {

struct RuntimeSimOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::optional<std::uint16_t> grpc_port;  // 0: a free port; none: no gRPC service
    std::string mdns_name;                   // empty: no announcement
    // Called on the runtime's own thread, one JSON object per line.
    std::function<void(const nlohmann::json&)> log;
};

class RuntimeSim {
  public:
    explicit RuntimeSim(RuntimeSimOptions options);
    ~RuntimeSim();
    RuntimeSim(const RuntimeSim&) = delete;
    RuntimeSim& operator=(const RuntimeSim&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread of its own; the port bound.
    Result<std::uint16_t> start();
    // The gRPC port bound by start(), 0 without the service.
    std::uint16_t grpc_port() const;
    void stop();
    // One control line (see above); may be called from any thread.
    void control(const nlohmann::json& command);
    // For in-process use: the program side, run on the runtime's thread.
    void post(std::function<void()> f);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brannox::runtime_sim
