#include "brannox/runtime_sim/runtime_sim.hpp"

#include "grpc_service.hpp"
#include "mdns_announce.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <thread>
#include <utility>  // before Asio: Boost 1.74 needs std::exchange visible
#include <variant>

#include "brannox/runtime_sim/engine.hpp"

namespace brannox::runtime_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using app::target::Frame;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// Skips non-hex characters and pairs the remaining digits, so "0a 1B" gives {0x0a, 0x1b}. A
// trailing odd digit is dropped: "abc" gives {0xab}.
std::vector<std::uint8_t> from_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        const int d = digit(c);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return out;
}

// Truncated to 32 bits, so the value wraps about every 71.6 minutes (2^32 µs); only differences
// between nearby stamps are meaningful.
std::uint32_t now_us() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Answer for the next HTTP request: a `huge` above zero replaces the body with that many 'x'
// bytes, and `silence` sends no answer at all.
struct HttpOverride {
    unsigned status = 200;
    std::string body;
    std::size_t huge = 0;
    bool silence = false;
};

}  // namespace

// One WebSocket client: messages to send wait in a queue that one writer drains.
struct WsSession : std::enable_shared_from_this<WsSession> {
    struct Ping {};
    struct Close {};
    struct Text {
        std::string text;
    };
    using Item = std::variant<Frame, Text, Ping, Close>;

    explicit WsSession(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    // `writing` stays true while a drain coroutine runs, so at most one write is pending on the
    // stream.
    std::deque<Item> queue;
    bool writing = false;
    bool open = true;

    // Items pushed after drop are discarded. The session must be owned by a shared_ptr, since
    // drain keeps it alive through shared_from_this.
    void push(Item item) {
        if (!open) return;
        queue.push_back(std::move(item));
        if (!writing) {
            writing = true;
            asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
        }
    }
    static shell::Task<void> drain(std::shared_ptr<WsSession> self) {
        // `open` is rechecked per item, so a failed write, which calls drop, ends the loop.
        while (self->open && !self->queue.empty()) {
            Item item = std::move(self->queue.front());
            self->queue.pop_front();
            error_code ec;
            if (auto* f = std::get_if<Frame>(&item)) {
                // The message type is set per item because binary and text items may alternate in
                // the queue.
                self->ws.binary(true);
                co_await self->ws.async_write(asio::buffer(*f),
                                              asio::redirect_error(use_awaitable, ec));
            } else if (auto* t = std::get_if<Text>(&item)) {
                self->ws.text(true);
                co_await self->ws.async_write(asio::buffer(t->text),
                                              asio::redirect_error(use_awaitable, ec));
            } else if (std::holds_alternative<Ping>(item)) {
                co_await self->ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
            } else {
                co_await self->ws.async_close(websocket::close_code::normal,
                                              asio::redirect_error(use_awaitable, ec));
            }
            if (ec) self->drop();
        }
        self->writing = false;
    }
    // Marks the session closed, discards queued items and shuts the TCP socket directly, which
    // fails any pending read or write on it.
    void drop() {
        open = false;
        queue.clear();
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

struct RuntimeSim::Impl : std::enable_shared_from_this<RuntimeSim::Impl> {
    // The engine gets the io executor and callbacks that broadcast its frames and log its entries.
    // io is declared before acceptor and engine, which use it.
    explicit Impl(RuntimeSimOptions o)
        : options(std::move(o)),
          acceptor(io),
          engine(
              io.get_executor(), [this](const Frame& f) { broadcast(f); },
              [this](nlohmann::json j) { log(j); }) {}

    RuntimeSimOptions options;
    // Concurrency hint 1: a single thread runs this context.
    asio::io_context io{1};
    tcp::acceptor acceptor;
    SimEngine engine;
    std::thread thread;
    // Holds weak references: a session lives as long as its own coroutines hold it.
    std::list<std::weak_ptr<WsSession>> sessions;
    std::list<std::weak_ptr<tcp::socket>> held;  // stalled handshakes and silent answers
    bool stall_handshake = false;
    bool stop_reading = false;
    bool ignore_close = false;
    std::optional<HttpOverride> next_http;
    std::uint64_t flood_generation = 0;
    std::unique_ptr<GrpcService> grpc;
    std::unique_ptr<MdnsAnnouncer> mdns;

    void log(const nlohmann::json& j) {
        if (options.log) options.log(j);
    }

    // Prunes expired sessions and returns strong references to the open ones; closed but unexpired
    // sessions stay listed and are skipped.
    std::vector<std::shared_ptr<WsSession>> live() {
        std::vector<std::shared_ptr<WsSession>> out;
        sessions.remove_if([&](const auto& w) {
            auto s = w.lock();
            if (!s) return true;
            if (s->open) out.push_back(std::move(s));
            return false;
        });
        return out;
    }

    void broadcast(const Frame& f) {
        for (auto& s : live()) s->push(f);
    }

    // Ends at the first accept error, which is how closing the acceptor in shutdown stops it.
    shell::Task<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve_connection(std::move(socket)), asio::detached);
        }
    }

    // Keeps a socket open, answering nothing, until the peer goes or the runtime stops.
    shell::Task<void> hold(tcp::socket socket) {
        // Registered weakly in `held` so shutdown can close the socket and end the read.
        auto s = std::make_shared<tcp::socket>(std::move(socket));
        held.push_back(s);
        char sink[512];
        for (;;) {
            error_code ec;
            co_await s->async_read_some(asio::buffer(sink),
                                        asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
    }

    shell::Task<void> serve_connection(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request_parser<http::vector_body<std::uint8_t>> parser;
        // A body above 64 MiB fails the read, and the connection is dropped without an answer.
        parser.body_limit(64 * 1024 * 1024);
        error_code ec;
        co_await http::async_read(socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        auto req = parser.release();
        if (websocket::is_upgrade(req)) {
            // Upgrades on other paths get a plain 404.
            if (req.target() != "/ws/plc") {
                co_await answer(socket, http::status::not_found, "no such path", req.version());
                co_return;
            }
            if (stall_handshake) {
                log({{"event", "ws-stalled"}});
                co_await hold(std::move(socket));
                co_return;
            }
            co_await serve_websocket(std::move(socket), std::move(req));
            co_return;
        }
        co_await serve_http(std::move(socket), std::move(req));
    }

    shell::Task<void> answer(tcp::socket& socket, http::status status, std::string body,
                             unsigned version) {
        http::response<http::string_body> res{status, version};
        res.set(http::field::content_type, "text/plain");
        // Every answer ends the connection: there is no keep-alive, and the send side is shut
        // after writing so the client sees the end.
        res.keep_alive(false);
        res.body() = std::move(body);
        res.prepare_payload();
        error_code ec;
        co_await http::async_write(socket, res, asio::redirect_error(use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }

    shell::Task<void> serve_http(tcp::socket socket,
                                 http::request<http::vector_body<std::uint8_t>> req) {
        const std::string target(req.target());
        const std::string method(req.method_string());
        nlohmann::json entry = {{"event", "request"},
                                {"method", method},
                                {"target", target},
                                {"bytes", req.body().size()}};
        // Only the Expect and Proxy-Authorization headers are copied into the log, as
        // header_<name>.
        for (const auto& h : req)
            if (h.name() == http::field::expect || h.name() == http::field::proxy_authorization)
                entry["header_" + std::string(h.name_string())] = std::string(h.value());
        http::status status = http::status::not_found;
        std::string body = "not found";
        // The real route runs before any override is applied, so a scripted answer to /api/deploy
        // still deploys the body.
        if (method == "POST" && target == "/api/deploy") {
            auto deployed = engine.deploy(req.body());
            status = deployed ? http::status::ok : http::status::bad_request;
            body = deployed ? "ok" : deployed.error();
        } else if (method == "GET" && target == "/api/state") {
            status = http::status::ok;
            body = engine.state_json().dump();
        }
        // The override is consumed by the next request, whatever its path. For example, {"status":
        // 503, "huge": 1000} answers 503 with 1000 'x' bytes.
        if (next_http) {
            HttpOverride o = std::move(*next_http);
            next_http.reset();
            if (o.silence) {
                entry["answer"] = "none";
                log(entry);
                co_await hold(std::move(socket));
                co_return;
            }
            status = static_cast<http::status>(o.status);
            body = o.huge ? std::string(o.huge, 'x') : o.body;
        }
        entry["status"] = static_cast<unsigned>(status);
        // Non-OK entries log at most the first 200 characters of the body.
        if (status != http::status::ok) entry["reason"] = body.substr(0, 200);
        log(entry);
        // A 204 answer is sent without a body.
        if (status == http::status::no_content) body.clear();
        co_await answer(socket, status, std::move(body), req.version());
    }

    shell::Task<void> serve_websocket(tcp::socket socket,
                                      http::request<http::vector_body<std::uint8_t>> req) {
        if (stop_reading) {
            // A small window, so that a peer that keeps writing soon finds it full.
            error_code ignored;
            socket.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        }
        {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        auto session = std::make_shared<WsSession>(std::move(socket));
        session->ws.set_option(
            websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Accepts messages up to 64 MiB, matching the HTTP body limit.
        session->ws.read_message_max(64 * 1024 * 1024);
        error_code ec;
        co_await session->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        sessions.push_back(session);
        log({{"event", "ws-open"}});
        beast::flat_buffer buffer;
        asio::steady_timer pause(io);
        while (session->open) {
            // While either flag is set, the session polls every 20 ms instead of reading, so
            // neither data nor close frames from the peer are processed.
            if (stop_reading || ignore_close) {
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            buffer.clear();
            co_await session->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                log({{"event", "ws-closed"}, {"reason", ec.message()}});
                session->drop();
                co_return;
            }
            // Text messages are only logged by size; binary messages go to the engine as one
            // frame.
            if (!session->ws.got_binary()) {
                log({{"event", "text"}, {"bytes", buffer.size()}});
                continue;
            }
            const auto data = buffer.cdata();
            engine.handle_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
        }
        // Reached when the session was closed from this side, by drop or by a failed write.
        log({{"event", "ws-closed"}, {"reason", "dropped"}});
    }

    shell::Task<void> flood(std::uint64_t generation, std::size_t count, std::size_t vars,
                            std::chrono::microseconds interval) {
        // Always at least two entries, "seq" and "sent_us", followed by "v2", "v3" and so on; vars
        // 4 gives seq, sent_us, v2, v3.
        std::vector<app::target::VarUpdateEntry> entries(std::max<std::size_t>(vars, 2));
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i] = {i == 0 ? "seq" : i == 1 ? "sent_us" : "v" + std::to_string(i), 3, 0};
        asio::steady_timer timer(io);
        auto next = std::chrono::steady_clock::now();
        // Stops early once flood_generation moves on, which a newer flood or shutdown causes.
        for (std::size_t n = 0; n < count && generation == flood_generation; ++n) {
            entries[0].value = static_cast<std::uint32_t>(n);
            for (std::size_t i = 2; i < entries.size(); ++i)
                entries[i].value = static_cast<std::uint32_t>(n + i);
            if (interval.count() > 0) {
                // Each deadline advances from the previous deadline, not from now, so a late
                // wakeup does not push later frames back.
                next += interval;
                timer.expires_at(next);
                error_code ec;
                co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            } else {
                // Back to back, but never more than a few frames ahead of the slowest writer.
                for (;;) {
                    std::size_t longest = 0;
                    for (auto& s : live()) longest = std::max(longest, s->queue.size());
                    if (longest < 8) break;
                    timer.expires_after(std::chrono::microseconds(50));
                    error_code ec;
                    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
                }
            }
            // Stamped after any wait, so it records the send time.
            entries[1].value = now_us();
            broadcast(app::target::encode_var_update_frame(entries));
        }
        log({{"event", "flood-done"}, {"count", count}});
    }

    void control(const nlohmann::json& c) {
        // `on` defaults to true, so {"cmd":"stop_reading"} turns the flag on and
        // {"cmd":"stop_reading","on":false} turns it off.
        const std::string cmd = c.value("cmd", "");
        const bool on = c.value("on", true);
        if (cmd == "stall_handshake") {
            stall_handshake = on;
        } else if (cmd == "stop_reading") {
            stop_reading = on;
        } else if (cmd == "ignore_close") {
            ignore_close = on;
        } else if (cmd == "drop") {
            for (auto& s : live()) s->drop();
        } else if (cmd == "garbage") {
            // Raw bytes go under the WebSocket layer, bypassing framing. The shared buffer stays
            // alive in each write's handler until that write completes.
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(from_hex(c.value("hex", "")));
            for (auto& s : live())
                asio::async_write(beast::get_lowest_layer(s->ws).socket(), asio::buffer(*bytes),
                                  [bytes, s](error_code, std::size_t) {});
        } else if (cmd == "send") {
            if (c.contains("size")) {
                // A frame of `size` zero bytes whose first byte is `op` (default 1); size 0 sends
                // an empty frame.
                Frame big(c.value("size", std::size_t{1}), 0);
                if (!big.empty()) big[0] = c.value("op", std::uint8_t{1});
                broadcast(big);
            } else {
                broadcast(from_hex(c.value("hex", "")));
            }
        } else if (cmd == "text") {
            for (auto& s : live()) s->push(WsSession::Text{c.value("text", "")});
        } else if (cmd == "ping") {
            for (auto& s : live()) s->push(WsSession::Ping{});
        } else if (cmd == "close") {
            for (auto& s : live()) s->push(WsSession::Close{});
        } else if (cmd == "status") {
            broadcast(engine.status_frame());
        } else if (cmd == "flood") {
            asio::co_spawn(io,
                           flood(++flood_generation, c.value("count", std::size_t{1}),
                                 c.value("vars", std::size_t{100}),
                                 std::chrono::microseconds(c.value("interval_us", 0))),
                           asio::detached);
        } else if (cmd == "grpc" && grpc) {
            grpc->script(c.value("method", ""), c.value("reply", ""), c.value("error", ""));
        } else if (cmd == "http") {
            HttpOverride o;
            o.status = c.value("status", 200u);
            o.body = c.value("body", "");
            o.huge = c.value("huge", std::size_t{0});
            o.silence = c.value("silence", false);
            next_http = std::move(o);
        } else {
            // Unknown commands return here, so only accepted commands log their cmd below.
            log({{"event", "control"}, {"error", "unknown command"}, {"line", c}});
            return;
        }
        log({{"event", "control"}, {"cmd", cmd}});
    }

    // Closing the acceptor ends accept_loop, and dropping or closing sockets fails their pending
    // reads. Bumping flood_generation makes running floods exit before their next frame.
    void shutdown() {
        error_code ignored;
        acceptor.close(ignored);
        for (auto& s : live()) s->drop();
        for (auto& w : held)
            if (auto s = w.lock()) s->close(ignored);
        ++flood_generation;
        engine.stop();
    }
};

RuntimeSim::RuntimeSim(RuntimeSimOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

RuntimeSim::~RuntimeSim() { stop(); }

// Port 0 binds a free port, which local_endpoint reports. reuse_address lets a restarted runtime
// rebind a port still in TIME_WAIT.
Result<std::uint16_t> RuntimeSim::start() {
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(at.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(at, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("cannot listen on 127.0.0.1:" + std::to_string(at.port()) + ": " +
                    ec.message());
    const auto port = impl_->acceptor.local_endpoint().port();
    if (impl_->options.grpc_port) {
        std::weak_ptr<Impl> weak = impl_;
        // The post and log callbacks hold only a weak reference, so work a gRPC call posts after
        // Impl is gone is dropped.
        auto service = GrpcService::start(
            *impl_->options.grpc_port, impl_->engine,
            [weak](std::function<void()> f) {
                if (auto impl = weak.lock()) asio::post(impl->io, std::move(f));
            },
            [weak](nlohmann::json j) {
                if (auto impl = weak.lock()) impl->log(j);
            });
        if (!service) return fail(service.error());
        impl_->grpc = std::move(*service);
    }
    if (!impl_->options.mdns_name.empty()) {
        auto announcer = MdnsAnnouncer::start(impl_->options.mdns_name,
                                              impl_->grpc ? impl_->grpc->port() : port);
        if (!announcer) return fail("mDNS announcement: " + announcer.error());
        impl_->mdns = std::move(*announcer);
    }
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The thread holds its own shared_ptr, so Impl outlives io.run().
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
    return port;
}

std::uint16_t RuntimeSim::grpc_port() const { return impl_->grpc ? impl_->grpc->port() : 0; }

void RuntimeSim::stop() {
    // Calls in flight are cancelled while the runtime's thread still runs what they posted.
    impl_->mdns.reset();
    impl_->grpc.reset();
    // Not joinable when start never launched the thread or stop already ran, so a second stop,
    // such as the destructor's, returns here.
    if (!impl_->thread.joinable()) return;
    // Shutdown runs on the io thread because the sessions and flags belong to it.
    asio::post(impl_->io, [impl = impl_] {
        impl->shutdown();
        impl->io.stop();
    });
    impl_->thread.join();
}

void RuntimeSim::control(const nlohmann::json& command) {
    // The command is copied into the posted task, so the caller's JSON may go away at once.
    asio::post(impl_->io, [impl = impl_, command] { impl->control(command); });
}

void RuntimeSim::post(std::function<void()> f) { asio::post(impl_->io, std::move(f)); }

}  // namespace brannox::runtime_sim
