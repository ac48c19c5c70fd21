/*
 * Wraps a Boost.Beast WebSocket client in coroutine tasks that do their socket work on a strand
 * owned by each connection. connect builds the Impl and the WsConnection, then runs open_on_strand
 * on that strand: a host lookup on the blocking pool, a TCP connect and a handshake on "/ws/plc",
 * all under one handshake deadline. send and close pass their work to helpers on the strand;
 * receive runs the read on the executor that awaits it. All writes share one watchdog timer, while
 * the handshake and close each use a Deadline that shuts the socket when it fires. A failed read,
 * a failed or late write and a fired deadline each close the socket.
 */
#include "brannox/app/target/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <utility>  // before Asio: Boost 1.74 needs std::exchange visible
#include <vector>

#include "brannox/net/resolve.hpp"

namespace brannox::app::target {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Only a positive whole number counts: unset, empty, "15s", "0" or "-5" all give the fallback,
// while "1500" gives 1500 ms.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (*end || n <= 0) return fallback;
    return std::chrono::milliseconds(n);
}

// "127.0.0.1:80" or "[::1]:80" as the lookup gives them.
std::optional<tcp::endpoint> endpoint_of(const std::string& text) {
    // The last colon is taken so that "[::1]:80" splits into "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    // Removes the first and last characters, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    // A host that is not a numeric address gives nullopt, and open_on_strand skips that entry.
    if (ec) return std::nullopt;
    return tcp::endpoint(addr, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
}

}  // namespace

// Starts from the struct's defaults and lets each environment variable replace one field; the
// fields kept as plain counts are turned into milliseconds and back, so they share env_ms's rules.
TargetTimeouts TargetTimeouts::from_environment() {
    TargetTimeouts t;
    t.ws_handshake = env_ms("BRANNOX_WS_HANDSHAKE_TIMEOUT_MS", t.ws_handshake);
    t.ws_write = env_ms("BRANNOX_WS_WRITE_TIMEOUT_MS", t.ws_write);
    t.ws_close = env_ms("BRANNOX_WS_CLOSE_TIMEOUT_MS", t.ws_close);
    using std::chrono::milliseconds;
    t.http_connect_ms =
        env_ms("BRANNOX_HTTP_CONNECT_TIMEOUT_MS", milliseconds(t.http_connect_ms)).count();
    t.http_exchange_ms =
        env_ms("BRANNOX_HTTP_TIMEOUT_MS", milliseconds(t.http_exchange_ms)).count();
    t.http_state_ms =
        env_ms("BRANNOX_HTTP_STATE_TIMEOUT_MS", milliseconds(t.http_state_ms)).count();
    t.grpc_connect = env_ms("BRANNOX_GRPC_CONNECT_TIMEOUT_MS", t.grpc_connect);
    t.grpc_call = env_ms("BRANNOX_GRPC_CALL_TIMEOUT_MS", t.grpc_call);
    t.scada_connect_ms =
        env_ms("BRANNOX_SCADA_CONNECT_TIMEOUT_MS", milliseconds(t.scada_connect_ms)).count();
    t.scada_total_ms = env_ms("BRANNOX_SCADA_TIMEOUT_MS", milliseconds(t.scada_total_ms)).count();
    return t;
}

// The environment is read once, on the first call. connect takes its timeouts by value, so a
// connection keeps the values it had when it opened.
TargetTimeouts& target_timeouts() {
    static TargetTimeouts t = TargetTimeouts::from_environment();
    return t;
}

// Every use of ws, buffer and the write fields happens on strand; ws is built on the strand so its
// handlers complete there.
struct WsConnection::Impl {
    using Strand = asio::strand<asio::any_io_executor>;
    explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), ws(strand) {}
    Strand strand;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;

    // The write in flight must be done by `write_deadline`. One timer watches every write: it is
    // armed when a write starts and none is pending, and at its expiry either closes the socket
    // or moves on to the deadline of the write then in flight, so that frequent small writes do
    // not arm and cancel a timer each.
    asio::steady_timer write_timer{strand};
    // True while an async_wait is pending; it stops watch_write from starting a second wait on the
    // same timer.
    bool write_timer_armed = false;
    // Empty when no write is in flight. The timer handler stops on an empty value, and this is how
    // a finished write disarms the watch.
    std::optional<std::chrono::steady_clock::time_point> write_deadline;
    // Set by the timer handler so that send_through_strand reports "write timed out" instead of
    // the socket error that the close causes.
    bool write_timed_out = false;

    // Example: write A starts at t=0 with a 1000 ms timeout and arms the timer for t=1000. A ends,
    // and write B starts at t=500 with a deadline of 1500. The timer wakes at 1000, finds 1500 not
    // yet reached and re-arms for 1500 without closing. owner is held by the handler so that this
    // object outlives the wait.
    void watch_write(std::shared_ptr<WsConnection> owner) {
        if (write_timer_armed || !write_deadline) return;
        write_timer_armed = true;
        write_timer.expires_at(*write_deadline);
        write_timer.async_wait([this, owner = std::move(owner)](error_code ec) mutable {
            write_timer_armed = false;
            if (ec || !write_deadline) return;
            if (std::chrono::steady_clock::now() >= *write_deadline) {
                write_timed_out = true;
                close_socket();
                return;
            }
            watch_write(std::move(owner));
        });
    }

    // Errors from both shutdown and close are thrown away, so this can run on a socket that is
    // already closed without reporting anything.
    void close_socket() {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

namespace {

// A timer on the connection's strand that closes its socket unless the guarded step finishes
// first. `fired` tells the step why it failed.
class Deadline {
  public:
    // The handler shares State with the guard instead of pointing at it, so it can still read done
    // after the guard is gone; owner keeps impl alive until the handler runs.
    Deadline(std::shared_ptr<WsConnection> owner, WsConnection::Impl& impl,
             std::chrono::milliseconds after)
        : state_(std::make_shared<State>()), timer_(impl.strand) {
        timer_.expires_after(after);
        timer_.async_wait([state = state_, owner = std::move(owner), &impl](error_code ec) {
            if (ec || state->done) return;
            state->fired = true;
            impl.close_socket();
        });
    }
    // done is set before the cancel so that a handler already queued with a successful expiry
    // returns without closing the socket.
    ~Deadline() {
        state_->done = true;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

  private:
    struct State {
        bool done = false;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

shell::Task<Result<>> open_on_strand(std::shared_ptr<WsConnection> self, WsConnection::Impl* impl,
                                     asio::thread_pool* blocking, TargetAddress address,
                                     TargetTimeouts timeouts) {
    // One deadline covers the lookup, the connect and the handshake together.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.ws_handshake;
    Deadline guard(self, *impl, timeouts.ws_handshake);
    auto lookup = [host = address.host, port = address.port, deadline] {
        return net::resolve_host(host, port, deadline);
    };
    // The lookup runs on the blocking pool and gets the same absolute deadline, so a slow resolver
    // cannot hold the strand.
    auto addresses = co_await shell::run_blocking(*blocking, lookup);
    if (!addresses) co_return fail(std::move(addresses).error());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addresses)
        if (auto e = endpoint_of(a)) endpoints.push_back(*e);
    if (endpoints.empty()) co_return fail(std::string("no address found"));

    error_code ec;
    // The range form of async_connect tries the endpoints in order until one connects.
    co_await beast::get_lowest_layer(impl->ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        // Command frames are small and each is awaited: no waiting for more data to send.
        beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true), ec);
        // A failure to set no_delay is ignored so it cannot fail the open.
        ec = {};
        // Beast's own handshake and idle timeouts and its keep-alive pings are turned off; the
        // Deadline here and the write timer are the only time limits.
        impl->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                            websocket::stream_base::none(), false});
        impl->ws.read_message_max(kMaxRuntimeMessage);
        // With auto_fragment off, each write goes out as a single frame.
        impl->ws.auto_fragment(false);
        co_await impl->ws.async_handshake(address.text, "/ws/plc",
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    // Checked before ec because the close made by a fired deadline produces an error of its own,
    // and the caller should see "timed out" instead.
    if (guard.fired()) co_return fail(std::string("timed out"));
    if (ec) {
        impl->close_socket();
        co_return fail(ec.message());
    }
    // Every later write is sent as a binary frame.
    impl->ws.binary(true);
    co_return Ok{};
}

// Enters the strand from the caller's thread when the strand is free (no hop to another
// thread), writes, and enters it again to take the result.
shell::Task<Result<>> send_through_strand(std::shared_ptr<WsConnection> self,
                                          WsConnection::Impl* impl, std::span<const std::uint8_t> frame,
                                          std::chrono::milliseconds timeout) {
    co_await asio::dispatch(impl->strand, asio::use_awaitable);
    impl->write_deadline = std::chrono::steady_clock::now() + timeout;
    impl->write_timed_out = false;
    impl->watch_write(self);
    error_code ec;
    co_await impl->ws.async_write(asio::buffer(frame.data(), frame.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Returns to the strand after the write before it touches the shared write fields.
    co_await asio::dispatch(impl->strand, asio::use_awaitable);
    // Clearing the deadline makes a timer that wakes later stop at its empty check.
    impl->write_deadline.reset();
    if (impl->write_timed_out) co_return fail(std::string("write timed out"));
    if (ec) {
        impl->close_socket();
        co_return fail(ec.message());
    }
    co_return Ok{};
}

// The inner scope ends the Deadline before the unconditional close_socket. If the peer never
// answers the close frame, the guard shuts the socket and async_close returns; its error is
// ignored.
shell::Task<void> close_on_strand(std::shared_ptr<WsConnection> self, WsConnection::Impl* impl,
                                  std::chrono::milliseconds timeout) {
    {
        Deadline guard(self, *impl, timeout);
        error_code ec;
        if (impl->ws.is_open())
            co_await impl->ws.async_close(websocket::close_reason{},
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    impl->close_socket();
}

shell::Task<WsMessage> receive_on_strand(std::shared_ptr<WsConnection> self,
                                         WsConnection::Impl* impl) {
    // Clears any data left from an earlier read that ended early.
    impl->buffer.clear();
    error_code ec;
    co_await impl->ws.async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    WsMessage m;
    // Any read error, including a normal close by the peer, becomes Ended with the error text, and
    // the socket is closed.
    if (ec) {
        m.kind = WsMessage::Kind::Ended;
        m.error = ec.message();
        impl->close_socket();
        co_return m;
    }
    // Text frames come back as Other with no data.
    if (!impl->ws.got_binary()) {
        m.kind = WsMessage::Kind::Other;
        co_return m;
    }
    m.kind = WsMessage::Kind::Binary;
    // The message is copied out of the buffer so that the buffer can be reused by the next read.
    m.data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.clear();
    co_return m;
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl, TargetTimeouts timeouts)
    : impl_(std::move(impl)), timeouts_(timeouts) {}
WsConnection::~WsConnection() = default;

// raw is taken before the unique_ptr moves into conn. It stays valid because conn owns the Impl
// and is passed into open_on_strand, which keeps it alive there.
shell::Task<Result<std::shared_ptr<WsConnection>>> WsConnection::connect(
    asio::any_io_executor ex, asio::thread_pool& blocking, TargetAddress address,
    TargetTimeouts timeouts) {
    auto impl = std::make_unique<Impl>(ex);
    Impl* raw = impl.get();
    auto conn = std::make_shared<WsConnection>(std::move(impl), timeouts);
    auto op = asio::co_spawn(raw->strand,
                             open_on_strand(conn, raw, &blocking, std::move(address), timeouts),
                             asio::use_awaitable);
    auto opened = co_await std::move(op);
    // On failure conn is dropped, and with it the Impl.
    if (!opened) co_return fail(std::move(opened).error());
    co_return conn;
}

// This is not spawned on the strand; the dispatch inside send_through_strand is what moves the
// write onto it.
shell::Task<Result<>> WsConnection::send(std::span<const std::uint8_t> frame) {
    co_return co_await send_through_strand(shared_from_this(), impl_.get(), frame,
                                           timeouts_.ws_write);
}

// The close runs on the strand, and the caller waits until the socket is shut.
shell::Task<void> WsConnection::close() {
    auto op = asio::co_spawn(impl_->strand,
                             close_on_strand(shared_from_this(), impl_.get(), timeouts_.ws_close),
                             asio::use_awaitable);
    co_await std::move(op);
}

// This runs on the executor of its caller; the receive loop in target_commands is spawned on
// executor(), which is this strand.
shell::Task<WsMessage> WsConnection::receive() {
    co_return co_await receive_on_strand(shared_from_this(), impl_.get());
}

asio::any_io_executor WsConnection::executor() const { return impl_->strand; }

// The close is posted and not awaited; self keeps the connection alive until it runs.
void WsConnection::abort() {
    asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->close_socket(); });
}

}  // namespace brannox::app::target
