// Loopback browser mode: the same back end serving the page and the command interface over HTTP
// on 127.0.0.1. Every request must carry the session token, a loopback Host of this server and,
// when it has one, this server's own Origin; otherwise it is refused with 403 before anything
// runs.

#include <sys/random.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include "brannox/shell/shell.hpp"

namespace brannox::shell {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Upper bound in bytes for a request body. It is checked against Content-Length before the body is
// read, and again as the parser's limit while the body streams in.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// Name of the cookie that carries the session token once a page has been served; cookie_value
// looks it up by this exact name.
constexpr const char* kCookie = "brannox_token";

// Builds a 32-character lowercase hex token from 16 bytes of getrandom output. The loop repeats
// until all 16 bytes are filled, since one call may return fewer bytes or none.
std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

// Compares a given token with the session token. When the lengths match it ORs the XOR of every
// byte pair, so the loop always runs to the end whatever position the strings first differ at.
// Different lengths return false at once.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Returns the value of one hex digit in either case, or -1 for any other character, so callers can
// reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes, e.g. "plugin%3Aapp" becomes "plugin:app". A '%' without two following hex
// digits makes the whole input invalid rather than passing it through, and '+' is left as it is.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // i + 2 must still be an index, so "%4" at the end of the text fails here.
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns the raw, still-encoded value of the first key=value pair whose key matches exactly.
// Parts without '=' are skipped, and a missing key yields an empty view, which callers treat as
// absent.
std::string_view query_param(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Same pair scan as query_param, over a Cookie header split on ';' with leading spaces trimmed
// from each pair. For example "a=1; brannox_token=x" yields "x" for the name brannox_token.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

// State shared by every connection: the core that runs commands, the session token, the port
// actually bound and a lazily filled cache of assets.
struct Server {
    std::shared_ptr<ShellCore> core;
    std::string token;
    std::uint16_t port = 0;
    // Guards cache and is held across decompression, so concurrent first requests for one asset
    // decompress it once.
    std::mutex cache_m;
    std::unordered_map<std::string_view, std::string> cache;  // decompressed assets

    // The Host header must name this server exactly, including the bound port. A missing Host
    // header is empty and fails, as does any other name or port.
    bool host_ok(std::string_view host) const {
        auto p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }
    bool origin_ok(std::string_view origin) const {
        auto p = std::to_string(port);
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }
    // Decompresses an asset on first use and keeps it, so later calls return the cached string. A
    // failed decompression is not cached and is tried again next time. Returned pointers stay
    // valid because unordered_map never moves its elements on insert.
    const std::string* asset_bytes(const Asset& a) {
        std::lock_guard lk(cache_m);
        auto it = cache.find(a.path);
        if (it != cache.end()) return &it->second;
        auto bytes = decompress(a);
        if (!bytes) return nullptr;
        return &cache.emplace(a.path, std::move(*bytes)).first->second;
    }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Every response gets the same headers: no caching, no content sniffing and no referrer, plus the
// request's keep-alive choice. prepare_payload sets Content-Length from the body.
Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view type = "application/json") {
    Response res{status, req.version()};
    res.set(http::field::server, "brannox-plc");
    res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

// Wraps the text as {"error":"..."}, using json_string so that quotes and control characters in it
// are escaped.
Response error_response(const Request& req, http::status status, std::string_view text) {
    return make_response(req, status, "{\"error\":" + json_string(text) + "}");
}

// g++ 12 may destroy twice a temporary with a non-trivial destructor that stands inside a
// co_await expression. The awaitables below are therefore made by plain functions that take
// their inputs by reference, so a co_await only ever sees named objects.

struct ReplySlot {
    // Guards value and waiter, because the reply and the waiting coroutine's handler may arrive in
    // either order and from different threads.
    std::mutex m;
    std::optional<Reply> value;
    UniqueFunction waiter;
};

// Completion initiator for await_reply. Under the slot's lock it either finds the reply already
// there and delivers it at once, or leaves deliver as the waiter for start_call's callback to run.
// Delivery posts the handler to its own associated executor, so the coroutine resumes there and
// not on whichever thread produced the reply.
struct ReplyInit {
    std::shared_ptr<ReplySlot> slot;
    template <typename Handler>
    void operator()(Handler handler) const {
        std::unique_lock lk(slot->m);
        auto deliver = [s = slot, h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            // The handler gets a copy of the stored reply; the slot keeps its value.
            asio::post(ex, [s, h = std::move(h)]() mutable { std::move(h)(*s->value); });
        };
        if (slot->value) {
            // Unlocked before delivering, so the post does not run under the slot's mutex.
            lk.unlock();
            deliver();
        } else {
            slot->waiter = std::move(deliver);
        }
    }
};

// Starts one command; the reply, which may come from any thread, lands in the slot.
std::shared_ptr<ReplySlot> start_call(ShellCore& core, std::string command, Json args) {
    // Shared by the core's callback and the awaiting coroutine, so the slot lives until both are
    // done with it.
    auto slot = std::make_shared<ReplySlot>();
    core.ipc(std::move(command), std::move(args), [slot](Reply r) {
        UniqueFunction w;
        {
            std::lock_guard lk(slot->m);
            if (slot->value) return;  // answered twice: keep the first
            slot->value = std::move(r);
            w = std::move(slot->waiter);
        }
        // The waiter is taken out under the lock and run after the lock is released. ReplyInit
        // stores it while holding the same lock, so exactly one of the two sides delivers the
        // reply.
        if (w) w();
    });
    return slot;
}

// Suspends the calling coroutine until the slot holds a reply, then resumes it with that reply.
Task<Reply> await_reply(const std::shared_ptr<ReplySlot>& slot) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(ReplyInit{slot},
                                                                             asio::use_awaitable);
}

// Initiator for wait_ready: it registers a callback with the queue that posts the coroutine's
// handler to the handler's associated executor.
struct ReadyInit {
    std::shared_ptr<EventQueue> q;
    template <typename Handler>
    void operator()(Handler handler) const {
        q->when_ready([h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
        });
    }
};

// Completes when the queue has items, was woken or closed.
Task<void> wait_ready(const std::shared_ptr<EventQueue>& q) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(ReadyInit{q},
                                                                        asio::use_awaitable);
}

// Turns the connection into a server-sent event stream that lasts until the event queue is closed
// or a write fails. The Unsubscribe guard ends the queue subscription whenever the function exits,
// including by exception.
Task<void> serve_events(std::shared_ptr<Server> srv, beast::tcp_stream& stream) {
    // Written by hand rather than through Beast because the body has no length. Connection: close
    // tells the browser the socket is not reused, and the ": connected" comment line is sent at
    // once so the browser sees the stream open.
    static const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    auto q = srv->core->events.subscribe();
    struct Unsubscribe {
        std::shared_ptr<Server> srv;
        std::shared_ptr<EventQueue> q;
        ~Unsubscribe() { srv->core->events.unsubscribe(q); }
    } unsubscribe{srv, q};
    // The stream stays open indefinitely, so the per-request timeout set in session is removed.
    stream.expires_never();
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    // Called only after the header has gone out, so the page is known to be listening.
    srv->core->page_listens();
    asio::steady_timer heartbeat(stream.get_executor());
    // Locals live outside the loop: g++ 12 mishandles objects declared in a loop body that
    // spans a co_await.
    std::string out;
    std::vector<QueueItem> items;
    for (;;) {
        // Each round arms a 15 s timer that wakes the queue if nothing else does. That wake yields
        // an empty take, which becomes a ": keep-alive" comment line.
        heartbeat.expires_after(std::chrono::seconds(15));
        heartbeat.async_wait([q](beast::error_code ec) {
            if (!ec) q->wake();
        });
        co_await wait_ready(q);
        // Cancelling makes the timer handler run with an error code, so it does not wake the
        // queue.
        heartbeat.cancel();
        if (q->closed()) co_return;
        items = q->take();
        out.clear();
        if (items.empty()) out = ": keep-alive\n\n";
        for (auto& item : items) {
            // Only Event items are sent and other kinds are dropped, so a batch holding no Event
            // items produces an empty write.
            if (item.kind != QueueItem::Kind::Event) continue;
            out += "event: ";
            out += item.name;
            out += "\ndata: ";
            out += item.text();  // compact JSON: never holds a line break
            out += "\n\n";
        }
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
    }
}

// Serves one connection, reading requests one after another on the same stream. It stops when
// keep-alive ends, a check fails or an error is thrown. Each request's Host, Origin and token are
// checked from the headers alone, before its body is read.
Task<void> session(std::shared_ptr<Server> srv, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // A fresh parser is made for each request, while the buffer is kept because it may
            // already hold bytes of the next request.
            http::request_parser<http::string_body> parser;
            parser.header_limit(32 * 1024);
            // Checked below, after the access checks (Beast 1.74 mishandles boost::none here).
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            // Limits how long a client may take to send each request; running out throws from the
            // read and ends the session.
            stream.expires_after(std::chrono::seconds(120));
            co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
            const auto& h = parser.get();

            std::string_view target(h.target().data(), h.target().size());
            auto qpos = target.find('?');
            std::string_view path = target.substr(0, qpos);
            std::string_view query = qpos == std::string_view::npos ? "" : target.substr(qpos + 1);
            // IPC paths never accept the token from the query string, only from the header or the
            // cookie.
            bool is_ipc = path.starts_with("/ipc/");

            auto host = h[http::field::host];
            bool allowed = srv->host_ok(std::string_view(host.data(), host.size()));
            // Requests without an Origin header, such as a direct navigation, pass on Host alone.
            if (allowed && h.find(http::field::origin) != h.end()) {
                auto origin = h[http::field::origin];
                allowed = srv->origin_ok(std::string_view(origin.data(), origin.size()));
            }
            bool token_from_query = false;
            if (allowed) {
                auto cookie = h[http::field::cookie];
                auto given_cookie =
                    cookie_value(std::string_view(cookie.data(), cookie.size()), kCookie);
                auto header = h["X-Brannox-Token"];
                std::string_view given_header(header.data(), header.size());
                // Either the X-Brannox-Token header or the cookie may carry the token; an empty
                // value never matches.
                bool ok = (!given_header.empty() && same_secret(given_header, srv->token)) ||
                          (!given_cookie.empty() && same_secret(given_cookie, srv->token));
                if (!ok && !is_ipc) {
                    auto q = query_param(query, "token");
                    // For pages, a ?token= query also counts, and the response then sets the
                    // cookie so later requests do not need the query.
                    ok = token_from_query = !q.empty() && same_secret(q, srv->token);
                }
                allowed = ok;
            }

            Request req;
            if (!allowed) {
                // Refused before the body is read; the connection is not reused.
                if (std::getenv("BRANNOX_DEBUG_HTTP"))
                    std::fprintf(stderr, "refused %s %s\n", std::string(h.method_string()).c_str(),
                                 std::string(path).c_str());
                // Only the version is copied into this blank request, because make_response reads
                // the version and keep-alive from it and the real body was never read.
                Request head_only;
                head_only.version(h.version());
                auto res = error_response(head_only, http::status::forbidden, "forbidden");
                res.keep_alive(false);
                co_await http::async_write(stream, res, asio::use_awaitable);
                break;
            }
            // Rejects a declared oversize body before reading it, e.g. a Content-Length of 20 MiB
            // against the 16 MiB limit.
            if (parser.content_length() && *parser.content_length() > kMaxBody) {
                Request head_only;
                head_only.version(h.version());
                auto res =
                    error_response(head_only, http::status::payload_too_large, "request too large");
                res.keep_alive(false);
                co_await http::async_write(stream, res, asio::use_awaitable);
                break;
            }
            // This limit now also covers bodies without Content-Length, such as chunked ones;
            // overrunning it gives the body_limit error below.
            parser.body_limit(kMaxBody);
            beast::error_code read_ec;
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, read_ec));
            if (read_ec) {
                if (read_ec == http::error::body_limit) {
                    Request head_only;
                    head_only.version(h.version());
                    auto res = error_response(head_only, http::status::payload_too_large,
                                              "request too large");
                    res.keep_alive(false);
                    co_await http::async_write(stream, res, asio::use_awaitable);
                }
                // Any other read error ends the connection without a reply.
                break;
            }
            req = parser.release();

            Response res;
            // GET /ipc/events hands the connection to serve_events and never returns to the
            // request loop.
            if (is_ipc && path == "/ipc/events" && req.method() == http::verb::get) {
                co_await serve_events(srv, stream);
                break;
            } else if (is_ipc) {
                if (req.method() != http::verb::post) {
                    res = error_response(req, http::status::method_not_allowed, "use POST");
                } else if (auto command = percent_decode(path.substr(5)); !command) {
                    res = error_response(req, http::status::bad_request, "invalid command name");
                } else {
                    // An empty body counts as no arguments. parse is called without exceptions, so
                    // bad JSON shows up as a discarded value.
                    Json args = req.body().empty() ? Json::object()
                                                   : Json::parse(req.body(), nullptr, false);
                    if (args.is_discarded() || !args.is_object()) {
                        res = error_response(req, http::status::bad_request,
                                             "request body must be a JSON object");
                    } else {
                        auto slot = start_call(*srv->core, std::move(*command), std::move(args));
                        Reply reply = co_await await_reply(slot);
                        // A failed command still answers 200, with {"error":...} in place of
                        // {"ok":...}. The reply text is inserted as it is, so it must already be
                        // JSON.
                        res = reply
                                  ? make_response(req, http::status::ok, "{\"ok\":" + *reply + "}")
                                  : error_response(req, http::status::ok, reply.error());
                    }
                }
            } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
                res = error_response(req, http::status::method_not_allowed, "method not allowed");
            } else {
                // "/" serves index.html, every other path is looked up as given, and unknown ones
                // get 404.
                std::string asset_path(path == "/" ? "/index.html" : path);
                const Asset* asset = srv->core->context.assets
                                         ? srv->core->context.assets->find(asset_path)
                                         : nullptr;
                const std::string* bytes = asset ? srv->asset_bytes(*asset) : nullptr;
                if (!bytes) {
                    res = error_response(req, http::status::not_found, "not found");
                } else {
                    res = make_response(req, http::status::ok, *bytes, mime_type(asset_path));
                    // Serving index.html, or any page opened with ?token=, sets the HttpOnly,
                    // SameSite=Strict cookie that later requests and the event stream use.
                    if (token_from_query || asset_path == "/index.html")
                        res.set(http::field::set_cookie, std::string(kCookie) + "=" + srv->token +
                                                             "; Path=/; HttpOnly; SameSite=Strict");
                    // HEAD gets the headers of the GET, with Content-Length set to the asset's
                    // size but no body.
                    if (req.method() == http::verb::head) {
                        res.body().clear();
                        res.content_length(bytes->size());
                    }
                }
            }
            // Read before the write, since the response decides whether the loop goes on.
            bool keep = res.keep_alive();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!keep) break;
        }
    } catch (const std::exception& e) {
        if (std::getenv("BRANNOX_DEBUG_HTTP")) std::fprintf(stderr, "session: %s\n", e.what());
        // The peer went away or sent something unreadable: drop the connection.
    }
    beast::error_code ec;
    // Shutdown errors, e.g. on a connection the peer already reset, are ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Accepts connections until the acceptor is closed, which ends the loop with operation_aborted;
// other accept errors are skipped. Each connection gets its own detached session coroutine on the
// acceptor's executor.
Task<void> accept_loop(std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(acceptor->get_executor(), session(srv, std::move(socket)), asio::detached);
    }
}

}  // namespace

int run_serve(const std::shared_ptr<ShellCore>& core, const LaunchOptions& options) {
    auto srv = std::make_shared<Server>();
    srv->core = core;
    // A --token option fixes the token; otherwise each run makes a fresh random one.
    srv->token = options.token ? *options.token : random_token();
    auto acceptor = std::make_shared<tcp::acceptor>(core->runtime.io());
    beast::error_code ec;
    // Only the loopback address is bound; port 0 lets the system choose one.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "brannox-plc: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                     ec.message().c_str());
        return 1;
    }
    // The bound port is read back, so host_ok and origin_ok compare against the real port even
    // when 0 was asked for.
    srv->port = acceptor->local_endpoint().port();

    std::mutex m;
    std::condition_variable cv;
    std::optional<int> code;
    // The first reported code wins, so later calls from the core or a signal do not change it.
    auto finish = [&](int c) {
        std::lock_guard lk(m);
        if (!code) code = c;
        cv.notify_all();
    };
    {
        // Set under core->m because ShellCore::exit reads on_exit under that lock.
        std::lock_guard lk(core->m);
        core->on_exit = finish;
    }
    asio::signal_set signals(core->runtime.io(), SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code e, int) {
        if (!e) finish(0);
    });
    asio::co_spawn(core->runtime.io(), accept_loop(srv, acceptor), asio::detached);

    // The printed URL carries the token, and the first page load turns it into a cookie.
    std::printf("serving http://127.0.0.1:%u/?token=%s\n", srv->port, srv->token.c_str());
    std::fflush(stdout);

    std::unique_lock lk(m);
    cv.wait(lk, [&] { return code.has_value(); });
    int result = *code;
    lk.unlock();
    {
        std::lock_guard clk(core->m);
        // Cleared before the locals that finish refers to go out of scope.
        core->on_exit = nullptr;
    }
    // Closing the acceptor ends accept_loop with operation_aborted; both steps run on the
    // runtime's own executor.
    asio::post(core->runtime.io(), [acceptor, &signals] {
        beast::error_code e;
        acceptor->close(e);
        signals.cancel(e);
    });
    core->runtime.stop();
    return result;
}

}  // namespace brannox::shell
