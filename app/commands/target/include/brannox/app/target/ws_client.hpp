#pragma once
// The WebSocket client of a remote runtime: one connection to "ws://{address}/ws/plc", its
// operations serialised on a strand of its own. Every step that waits on the runtime is bounded
// by a timer of ours that closes the socket when it fires: opening (lookup, TCP and handshake),
// each write and the closing handshake. Reading has no time-out: the runtime speaks when it
// wants to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "brannox/app/target/address.hpp"
#include "brannox/result.hpp"
#include "brannox/shell/async.hpp"

namespace brannox::app::target {

// The time-outs of both roads to a runtime. Tests shorten them; the environment variables
// BRANNOX_WS_HANDSHAKE_TIMEOUT_MS, BRANNOX_WS_WRITE_TIMEOUT_MS, BRANNOX_WS_CLOSE_TIMEOUT_MS,
// BRANNOX_HTTP_CONNECT_TIMEOUT_MS, BRANNOX_HTTP_TIMEOUT_MS and BRANNOX_HTTP_STATE_TIMEOUT_MS
// override the defaults at start-up.
struct TargetTimeouts {
    std::chrono::milliseconds ws_handshake{10'000};
    std::chrono::milliseconds ws_write{5'000};
    std::chrono::milliseconds ws_close{5'000};
    long http_connect_ms = 10'000;
    long http_exchange_ms = 60'000;  // a deployment
    long http_state_ms = 10'000;     // a state query
    // A gRPC runtime: establishing the connection, and every call.
    std::chrono::milliseconds grpc_connect{5'000};
    std::chrono::milliseconds grpc_call{30'000};
    // A SCADA server: connecting, and the whole registration.
    long scada_connect_ms = 10'000;
    long scada_total_ms = 60'000;

    static TargetTimeouts from_environment();
};
// The settings in force, read once from the environment on first use.
TargetTimeouts& target_timeouts();

// The largest message taken from a runtime; a longer one ends the connection.
inline constexpr std::size_t kMaxRuntimeMessage = 16 * 1024 * 1024;

struct WsMessage {
    enum class Kind { Binary, Other, Ended } kind = Kind::Ended;
    std::string data;   // a binary message's bytes
    std::string error;  // why the connection ended
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
  public:
    struct Impl;

    // Opens the connection on a strand of `ex`; the name lookup runs on `blocking`. The error
    // is the client's text ("timed out" when the handshake time-out passed).
    static shell::Task<Result<std::shared_ptr<WsConnection>>> connect(
        boost::asio::any_io_executor ex, boost::asio::thread_pool& blocking, TargetAddress address,
        TargetTimeouts timeouts);

    // Sends one binary message and waits until it is written. On failure (the client's text,
    // "write timed out") the connection is closed.
    shell::Task<Result<>> send(std::span<const std::uint8_t> frame);
    // The closing handshake: a Close frame without status code, then the runtime's answer, all
    // within the close time-out; the socket is closed afterwards in any case. Never fails.
    shell::Task<void> close();
    // The next binary message, another message (text; Ping and Pong are answered by the client
    // and never show), or the end of the connection. Only on executor(), where the one reader
    // of the connection runs, so that no message waits for a hop between threads.
    shell::Task<WsMessage> receive();
    // The connection's strand.
    boost::asio::any_io_executor executor() const;
    // Closes the socket at once.
    void abort();

    // How the connection ended from the station's side, for its receive task.
    enum class Ending { None, Disconnected, Replaced };
    std::atomic<Ending> ending{Ending::None};
    std::uint64_t generation = 0;

    WsConnection(std::unique_ptr<Impl> impl, TargetTimeouts timeouts);
    ~WsConnection();

  private:
    std::unique_ptr<Impl> impl_;
    TargetTimeouts timeouts_;
};

}  // namespace brannox::app::target
