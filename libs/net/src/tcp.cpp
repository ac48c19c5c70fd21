/*
 * Gives blocking TCP client I/O with deadlines on top of Asio. Each connection owns a private
 * io_context, and every operation starts one asynchronous call plus a deadline timer, then runs
 * that context until the call completes. The timer and the call cancel each other, so whichever
 * finishes first decides the outcome. abort may come from another thread and posts the shutdown
 * onto the same context. Addresses are numeric host:port only.
 */
#include "brannox/net/tcp.hpp"

#include <poll.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

namespace brannox::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// host:port with the host a numeric IPv4 address or a bracketed IPv6 address.
Result<tcp::endpoint> parse_endpoint(std::string_view text) {
    // The last colon splits host from port, so colons inside an IPv6 address stay in the host:
    // "[::1]:8080" gives host "[::1]" and port 8080.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax");
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    // Allowing at most five digits keeps the accumulated value small before the range check below:
    // "99999" is parsed and then refused.
    if (port_text.empty() || port_text.size() > 5) return fail("invalid socket address syntax");
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return fail("invalid socket address syntax");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return fail("invalid socket address syntax");
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec || addr.is_v6() != bracketed) return fail("invalid socket address syntax");
    return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

IoOutcome failed(const error_code& ec) { return {IoOutcome::Status::Failed, ec.message()}; }

}  // namespace

Result<Ok> parse_socket_address(std::string_view text) {
    auto ep = parse_endpoint(text);
    if (!ep) return fail(ep.error());
    return Ok{};
}

struct TcpConnection::Impl {
    asio::io_context ctx;
    tcp::socket socket{ctx};
    // Set by abort from any thread and checked by run and readiness.
    std::atomic<bool> aborted{false};

    // Starts `start(handler)` and runs the private loop until the operation has completed. When
    // the deadline passes first the operation is cancelled and the outcome is a time-out.
    template <typename Start>
    IoOutcome run(Clock::time_point deadline, const char* what, Start&& start) {
        if (aborted) return failed(asio::error::operation_aborted);
        std::optional<error_code> result;
        std::size_t moved = 0;
        bool expired = false;
        asio::steady_timer timer(ctx, deadline);
        timer.async_wait([&](const error_code& ec) {
            // A cancelled wait means the operation finished first. Only a real expiry cancels the
            // socket, which ends the operation with operation_aborted.
            if (ec) return;
            expired = true;
            error_code ignored;
            socket.cancel(ignored);
        });
        start([&](const error_code& ec, auto&&... rest) {
            result = ec;
            // Handlers that carry a byte count store it in moved. The connect handler has no
            // count, so moved stays 0.
            if constexpr (sizeof...(rest) == 1) moved = (static_cast<std::size_t>(rest), ...);
            timer.cancel();
        });
        // The previous run returned when it ran out of work, which leaves the context stopped.
        // Without restart, this run would return at once.
        ctx.restart();
        ctx.run();
        IoOutcome outcome;
        // It is a time-out only when the timer fired and the operation ended cancelled or not at
        // all. An operation that succeeded in the same run still counts as done, and success keeps
        // the default outcome.
        if (expired && (!result || *result == asio::error::operation_aborted))
            outcome = {IoOutcome::Status::Timeout, what};
        else if (result && *result)
            outcome = failed(*result);
        outcome.transferred = moved;
        return outcome;
    }
};

TcpConnection::TcpConnection() : impl_(std::make_unique<Impl>()) {}
TcpConnection::~TcpConnection() { close(); }

IoOutcome TcpConnection::connect(std::string_view address, Clock::time_point deadline) {
    auto ep = parse_endpoint(address);
    if (!ep) return {IoOutcome::Status::Failed, ep.error()};
    // Any earlier connection is closed first; async_connect opens the socket again for the
    // endpoint's protocol.
    close();
    auto outcome = impl_->run(deadline, "connect timed out",
                              [&](auto handler) { impl_->socket.async_connect(*ep, handler); });
    if (!outcome.ok()) {
        error_code ignored;
        // A failed or timed-out attempt leaves the socket closed, so is_open reports false.
        impl_->socket.close(ignored);
        return outcome;
    }
    error_code ignored;
    // Disables Nagle's algorithm; failing to set the option is not an error.
    impl_->socket.set_option(tcp::no_delay(true), ignored);
    return outcome;
}

IoOutcome TcpConnection::write_all(std::span<const std::uint8_t> data, Clock::time_point deadline) {
    if (!impl_->socket.is_open()) return failed(asio::error::not_connected);
    return impl_->run(deadline, "write timed out", [&](auto handler) {
        asio::async_write(impl_->socket, asio::buffer(data.data(), data.size()), handler);
    });
}

IoOutcome TcpConnection::read_exact(std::span<std::uint8_t> data, Clock::time_point deadline) {
    if (!impl_->socket.is_open()) return failed(asio::error::not_connected);
    return impl_->run(deadline, "read timed out", [&](auto handler) {
        asio::async_read(impl_->socket, asio::buffer(data.data(), data.size()), handler);
    });
}

IoOutcome TcpConnection::read_some(std::span<std::uint8_t> data, Clock::time_point deadline,
                                   std::size_t& received) {
    received = 0;
    if (!impl_->socket.is_open()) return failed(asio::error::not_connected);
    return impl_->run(deadline, "read timed out", [&](auto handler) {
        impl_->socket.async_read_some(asio::buffer(data.data(), data.size()),
                                      [&received, handler](const error_code& ec, std::size_t n) {
                                          received = n;
                                          handler(ec);
                                      });
    });
}

TcpConnection::Readiness TcpConnection::readiness() {
    if (!impl_->socket.is_open() || impl_->aborted) return Readiness::Closed;
    pollfd p{impl_->socket.native_handle(), POLLIN, 0};
    // A zero timeout makes poll a check that does not block; a poll error also counts as Idle.
    if (::poll(&p, 1, 0) <= 0) return Readiness::Idle;
    error_code ec;
    // Readable with nothing to read is the peer's end of stream.
    if (impl_->socket.available(ec) == 0 || ec) return Readiness::Closed;
    return Readiness::Readable;
}

void TcpConnection::abort() noexcept {
    impl_->aborted = true;
    // Runs on the thread that runs the private loop (at once when an operation is waiting).
    Impl* impl = impl_.get();
    asio::post(impl->ctx, [impl] {
        error_code ignored;
        impl->socket.shutdown(tcp::socket::shutdown_both, ignored);
        impl->socket.close(ignored);
    });
}

std::size_t TcpConnection::discard_pending() {
    if (!impl_->socket.is_open()) return 0;
    std::size_t dropped = 0;
    std::uint8_t scratch[512];
    for (;;) {
        error_code ec;
        std::size_t avail = impl_->socket.available(ec);
        if (ec || avail == 0) break;
        std::size_t n =
            impl_->socket.read_some(asio::buffer(scratch, std::min(avail, sizeof scratch)), ec);
        if (ec || n == 0) break;
        dropped += n;
    }
    return dropped;
}

IoOutcome TcpConnection::close() {
    if (!impl_->socket.is_open()) return {};
    error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    error_code close_ec;
    impl_->socket.close(close_ec);
    // A peer that already went away makes shutdown fail with "not connected": nothing is lost.
    if (ec && ec != asio::error::not_connected) return failed(ec);
    // A close error is reported only when shutdown gave no error to report.
    if (close_ec) return failed(close_ec);
    return {};
}

bool TcpConnection::is_open() const { return impl_->socket.is_open(); }

std::string limit_text(std::chrono::milliseconds limit) {
    // Whole seconds print in s and anything else in ms: 2000 gives "2s", 1500 gives "1500ms" and 0
    // gives "0s".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Clock times before the epoch clamp to 0 instead of wrapping in the unsigned result.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace brannox::net
