#pragma once
// A TCP client connection for the synchronous driver interface. Every operation runs on the
// connection's own private event loop until it completes or its deadline passes, on the calling
// thread, so it may be called from any thread (a worker of the application's runtime included)
// and never depends on another loop making progress.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brannox/result.hpp"

namespace brannox::net {

using Clock = std::chrono::steady_clock;

struct IoOutcome {
    enum class Status { Ok, Timeout, Failed };
    Status status = Status::Ok;
    std::string message;  // the system's error text, for Timeout a short description
    // Bytes moved before the operation ended: a read that failed or timed out with some bytes
    // taken has left the stream inside a frame.
    std::size_t transferred = 0;

    bool ok() const { return status == Status::Ok; }
    bool timed_out() const { return status == Status::Timeout; }
};

// Checks that `text` is a numeric socket address ("127.0.0.1:502", "[::1]:502"); no name lookup.
// On failure the error is the parser's message.
Result<Ok> parse_socket_address(std::string_view text);

class TcpConnection {
  public:
    TcpConnection();
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects to a numeric socket address (see parse_socket_address), giving up at `deadline`.
    IoOutcome connect(std::string_view address, Clock::time_point deadline);
    IoOutcome write_all(std::span<const std::uint8_t> data, Clock::time_point deadline);
    // Reads exactly data.size() bytes.
    IoOutcome read_exact(std::span<std::uint8_t> data, Clock::time_point deadline);
    // Reads at least one byte and at most data.size(); `received` says how many arrived, also
    // when the deadline passes after some did, so a caller that frames its own stream never
    // loses bytes to a time-out.
    IoOutcome read_some(std::span<std::uint8_t> data, Clock::time_point deadline,
                        std::size_t& received);
    // Without waiting: whether bytes are waiting to be read, and whether the peer has closed.
    enum class Readiness { Idle, Readable, Closed };
    Readiness readiness();
    // Discards whatever has already arrived without waiting; gives the number of bytes dropped.
    std::size_t discard_pending();
    // Shuts down both directions and closes the socket.
    IoOutcome close();
    // May be called from any other thread: closes the socket, so that an operation waiting on
    // another thread ends at once with a failure and every later one fails too.
    void abort() noexcept;
    bool is_open() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline Clock::time_point deadline_after(Clock::duration d) { return Clock::now() + d; }

// A time limit as the clients name it in their time-out texts: "5s", or "250ms" when it is not
// whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

// Milliseconds since 1970-01-01 UTC by the wall clock (0 when the clock reads earlier), the
// timestamp of trace records.
std::uint64_t wall_clock_ms();

}  // namespace brannox::net
