// Remote targets: each figure with its baseline in the same run.
//   BM_ForceToWatchUpdate / BM_BareEchoRoundTrip: force_variable through the dispatcher, the
//     WebSocket road, the test runtime's machine and its VAR_UPDATE answer (100 variables), to
//     the "watch-update" text at a listener; against a bare Beast client and an echo server
//     answering the FORCE with a message of the same size.
//   BM_VarUpdateFlood / BM_BareFloodReader: VAR_UPDATE frames of 100 variables every 1 ms from
//     the test runtime, send-to-listener latency through the receive task and the event queue;
//     against a bare Beast reader of the same flood. Resident memory before and after.
//   BM_DeployToTarget / BM_BareCurlPost: deploy_to_target of a 10,000-line program to a Beast
//     sink answering 204; against a bare libcurl POST of the same image. Image size and build
//     time as counters.
// Latencies are counted per iteration; p50 and p99 are reported as counters (microseconds).
// BRANNOX_BENCH_FLOOD_FRAMES shortens the flood (default 100000, i.e. 100 s per side).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>  // before Asio: Boost 1.74 needs std::exchange visible

#include "brannox/app/compile/compile_commands.hpp"
#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/app/target/deploy_image.hpp"
#include "brannox/app/target/io_entries.hpp"
#include "brannox/app/target/protocol.hpp"
#include "brannox/runtime_sim/runtime_sim.hpp"
#include "brannox/shell/events.hpp"
#include "brannox/stc/compiler.hpp"
#include "st_program_gen.hpp"

namespace {

using namespace brannox;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- helpers ---------------------------------------------------------------------------------

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    // Without samples there is nothing to report, and the indexing below would read out of range.
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // p50 is the element at size / 2 and p99 the one at size * 99 / 100, capped at the last; for
    // 3000 samples, indices 1500 and 2970.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["samples"] = static_cast<double>(us.size());
}

// Reads the second field of /proc/self/statm, the resident page count, and turns it into KiB at 4
// KiB per page.
double rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4.0;
}

// Truncated to 32 bits, it wraps every 2^32 µs (about 71.6 minutes); the unsigned difference of
// two such stamps stays right across one wrap.
std::uint32_t now_us() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

// 100 DINT variables, v0 to v99, and a single statement.
std::string hundred_variables() {
    std::string src = "PROGRAM Main\nVAR\n";
    for (int i = 0; i < 100; ++i) src += "    v" + std::to_string(i) + " : DINT := 0;\n";
    src += "END_VAR\nv0 := v0 + 1;\nEND_PROGRAM\n";
    return src;
}

// A headless application and a listener on its events.
struct App {
    std::shared_ptr<shell::ShellCore> core;
    // Subscribed in the constructor, so it receives every event the core raises from then on.
    std::shared_ptr<shell::EventQueue> listener;

    App() {
        auto b = shell::Builder::defaults();
        b.manage(app::AppState::create());
        b.invoke_handler(app::invoke_handler);
        shell::LaunchOptions o;
        o.mode = shell::ShellMode::Headless;
        core = *b.build(shell::build_application_context(shell::embedded_assets()), o, 4);
        listener = core->events.subscribe();
    }
    // Blocks the caller on a promise until the dispatcher replies; an error reply becomes an
    // exception naming the command.
    std::string call(const std::string& command, const nlohmann::json& args) {
        std::promise<shell::Reply> p;
        core->ipc(command, args, [&p](shell::Reply r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        if (!r) throw std::runtime_error(command + ": " + r.error());
        return *r;
    }
    // Waits for the next "watch-update" and reads its text, as a page would.
    std::string next_watch_update() {
        // Loops because a ready batch may hold no watch-update; from a batch with several, only
        // the last one's text is kept.
        for (;;) {
            std::promise<void> ready;
            listener->when_ready([&ready] { ready.set_value(); });
            ready.get_future().get();
            std::string text;
            for (auto& item : listener->take())
                if (item.name == "watch-update") text = item.text();
            if (!text.empty()) return text;
        }
    }
};

struct Sim {
    runtime_sim::RuntimeSim sim{runtime_sim::RuntimeSimOptions{}};
    // Declared after sim, so the runtime already exists when start() is called to fill in the
    // port.
    std::uint16_t port = *sim.start();
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// ---- force to watch-update -------------------------------------------------------------------

void BM_ForceToWatchUpdate(benchmark::State& state) {
    Sim sim;
    App app;
    // The program is compiled and deployed to the runtime before target_connect links the
    // application to it.
    app.call("compile_source", {{"source", hundred_variables()}, {"fileName", "main.st"}});
    app.call("deploy_to_target", {{"ip", sim.address()}});
    app.call("target_connect", {{"ip", sim.address()}});
    // reply_us times the force command's own reply; us times the whole path to the watch-update.
    std::vector<double> us, reply_us;
    std::int64_t v = 0;
    (void)app.listener->take();
    // The take() just above drops events queued before the loop, so the first iteration cannot
    // pick up a stale watch-update.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        app.call("force_variable", {{"name", "v5"}, {"value", ++v}});
        reply_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(app.next_watch_update());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    app.call("target_disconnect", nlohmann::json::object());
    std::sort(reply_us.begin(), reply_us.end());
    // The reply median is taken here; report_percentiles sorts and reports only us.
    state.counters["reply_p50_us"] = reply_us[reply_us.size() / 2];
    report_percentiles(state, us);
}
// A fixed 3000 iterations, the same as both echo benchmarks, so each side has the same number of
// samples.
BENCHMARK(BM_ForceToWatchUpdate)->UseRealTime()->Iterations(3000);

// A bare Beast server on its own thread that answers every binary message with `answer`.
struct EchoServer {
    // A concurrency hint of 1 for a context that runs only on `thread`.
    asio::io_context io{1};
    // Port 0 lets the system pick a free port; port() reads it back.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::uint8_t> answer;
    std::thread thread;

    explicit EchoServer(std::vector<std::uint8_t> a) : answer(std::move(a)) {
        asio::co_spawn(io, serve(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~EchoServer() {
        // io.stop() makes run() return on the server thread, so join does not wait on a client.
        io.stop();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    asio::awaitable<void> serve() {
        // Only one connection is accepted; when it ends, serve returns.
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // Disabling Nagle's algorithm sends each small answer at once instead of holding it for
        // more data.
        socket.set_option(tcp::no_delay(true));
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        co_await ws.async_accept(asio::use_awaitable);
        ws.binary(true);
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            // Any read error, a close included, ends the session.
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Clearing the buffer keeps each read from appending to the message before it.
            buffer.clear();
            co_await ws.async_write(asio::buffer(answer),
                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
};

// Encodes one VAR_UPDATE frame of `vars` entries named v0, v1 and so on; the echo sends it back as
// its fixed answer.
std::vector<std::uint8_t> var_update_of(std::size_t vars) {
    std::vector<app::target::VarUpdateEntry> entries;
    for (std::size_t i = 0; i < vars; ++i) entries.push_back({"v" + std::to_string(i), 3, 0});
    return app::target::encode_var_update_frame(entries);
}

// The station's side alone: the same force, against the bare echo instead of the test runtime.
void BM_ForceToWatchUpdateAtEcho(benchmark::State& state) {
    EchoServer server(var_update_of(100));
    App app;
    // No compile or deploy: the echo answers any message, so only the link is needed.
    app.call("target_connect", {{"ip", "127.0.0.1:" + std::to_string(server.port())}});
    std::vector<double> us;
    std::int64_t v = 0;
    (void)app.listener->take();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        app.call("force_variable", {{"name", "v5"}, {"value", ++v}});
        benchmark::DoNotOptimize(app.next_watch_update());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    app.call("target_disconnect", nlohmann::json::object());
    report_percentiles(state, us);
}
BENCHMARK(BM_ForceToWatchUpdateAtEcho)->UseRealTime()->Iterations(3000);

void BM_BareEchoRoundTrip(benchmark::State& state) {
    EchoServer server(var_update_of(100));
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    // A blocking client; its synchronous calls run without io.run().
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws/plc");
    ws.binary(true);
    // The FORCE is encoded once, so each iteration times only one write and the read of its
    // answer.
    const auto force = app::target::encode_force_message("v5", 3, 1);
    beast::flat_buffer buffer;
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ws.write(asio::buffer(force));
        ws.read(buffer);
        buffer.clear();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ws.close(websocket::close_code::normal);
    report_percentiles(state, us);
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime()->Iterations(3000);

// ---- VAR_UPDATE flood --------------------------------------------------------------------------

std::size_t flood_frames() {
    const char* v = std::getenv("BRANNOX_BENCH_FLOOD_FRAMES");
    // Unset or empty gives 100,000 frames; a non-numeric value makes std::stoul throw.
    return v && *v ? std::stoul(v) : 100000;
}

// The value of "sent_us" (the second entry) in a "watch-update" text.
std::optional<std::uint32_t> sent_us_of(const std::string& text) {
    const auto at = text.find("\"name\":\"sent_us\",\"value\":");
    if (at == std::string::npos) return std::nullopt;
    // at + 25 skips the 25 characters of the searched key; std::stoll reads digits up to the next
    // non-digit.
    return static_cast<std::uint32_t>(std::stoll(text.substr(at + 25)));
}

void BM_VarUpdateFlood(benchmark::State& state) {
    const std::size_t frames = flood_frames();
    // Each iteration builds a fresh runtime and application; the benchmark runs one iteration.
    for (auto _ : state) {
        Sim sim;
        App app;
        app.call("target_connect", {{"ip", sim.address()}});
        (void)app.listener->take();
        // Resident memory is sampled after connecting and before the flood starts, so the growth
        // counts only what the flood leaves behind.
        const double rss_before = rss_kb();
        sim.sim.control(
            {{"cmd", "flood"}, {"count", frames}, {"vars", 100}, {"interval_us", 1000}});
        std::vector<double> us;
        us.reserve(frames);
        std::size_t seen = 0;
        // The deadline allows 1 ms per frame plus 30 s: for 100,000 frames, 130 s.
        const auto deadline =
            Clock::now() + std::chrono::microseconds(frames * 1000) + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            // This blocks until an update arrives, so the deadline is checked only between
            // updates.
            const std::string text = app.next_watch_update();
            const std::uint32_t at = now_us();
            // Latency is the receive stamp minus the sent stamp in 32-bit unsigned arithmetic;
            // updates without sent_us are counted but not timed.
            if (auto sent = sent_us_of(text)) us.push_back(static_cast<double>(at - *sent));
            ++seen;
            // Stops at the update whose seq entry is frames - 1; the name prefix and the trailing
            // comma make the number match whole.
            if (text.find("{\"name\":\"seq\",\"value\":" + std::to_string(frames - 1) + ",") !=
                std::string::npos)
                break;
        }
        state.counters["rss_growth_kb"] = rss_kb() - rss_before;
        // delivered counts every watch-update seen, for comparison with the number of frames sent.
        state.counters["delivered"] = static_cast<double>(seen);
        app.call("target_disconnect", nlohmann::json::object());
        report_percentiles(state, us);
    }
}
BENCHMARK(BM_VarUpdateFlood)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_BareFloodReader(benchmark::State& state) {
    const std::size_t frames = flood_frames();
    for (auto _ : state) {
        Sim sim;
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        // Connects to the runtime's /ws/plc path directly, with no application in between.
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sim.port));
        ws.handshake(sim.address(), "/ws/plc");
        const double rss_before = rss_kb();
        sim.sim.control(
            {{"cmd", "flood"}, {"count", frames}, {"vars", 100}, {"interval_us", 1000}});
        beast::flat_buffer buffer;
        std::vector<double> us;
        us.reserve(frames);
        for (std::size_t n = 0; n < frames; ++n) {
            ws.read(buffer);
            const std::uint32_t at = now_us();
            const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
            // Entry 1 ("sent_us"): after the opcode, the count and the 14-byte entry "seq".
            const std::size_t off = 3 + 14 + 2 + 7 + 1;
            // off = 27, so the stamp is read from p[27] to p[30], least significant byte first;
            // the top byte is cast to uint32 before shifting, since an int shifted left by 24
            // overflows once that byte is 128 or more.
            const std::uint32_t sent = p[off] | (p[off + 1] << 8) | (p[off + 2] << 16) |
                                       (static_cast<std::uint32_t>(p[off + 3]) << 24);
            us.push_back(static_cast<double>(at - sent));
            buffer.clear();
        }
        state.counters["rss_growth_kb"] = rss_kb() - rss_before;
        ws.close(websocket::close_code::normal);
        report_percentiles(state, us);
    }
}
BENCHMARK(BM_BareFloodReader)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- deploy ------------------------------------------------------------------------------------

// A bare Beast HTTP server answering every request with 204.
struct Sink {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    Sink() {
        // Each accepted connection gets its own coroutine, all running on the one io thread.
        asio::co_spawn(io, accept(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Sink() {
        io.stop();
        thread.join();
    }
    std::string address() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request_parser<http::vector_body<std::uint8_t>> parser;
        // A 64 MiB body limit, well above Beast's default, so a large deploy image is read whole.
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        co_await http::async_read(socket, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // 11 stands for HTTP/1.1; keep_alive(false) closes the connection after each answer.
        http::response<http::empty_body> res{http::status::no_content, 11};
        res.keep_alive(false);
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    }
};

std::string ten_thousand_lines() {
    return bench::stc_gen::generate_program(10000, bench::stc_gen::Language::St);
}

void BM_DeployToTarget(benchmark::State& state) {
    Sink sink;
    App app;
    const std::string source = ten_thousand_lines();
    auto compiled = app.call("compile_source", {{"source", source}, {"fileName", "main.st"}});
    // A compile that reports failure stops the benchmark with an exception instead of timing
    // deploys of nothing.
    if (compiled.find("\"success\":true") == std::string::npos)
        throw std::runtime_error("the generated program does not compile");
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Every iteration is a whole deploy; byte_count from the reply becomes the image size.
        auto reply = nlohmann::json::parse(app.call("deploy_to_target", {{"ip", sink.address()}}));
        bytes = reply["byte_count"].get<std::size_t>();
    }
    state.counters["image_bytes"] = static_cast<double>(bytes);
    // Bytes per second come from iterations times the image size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DeployToTarget)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BuildDeployImage(benchmark::State& state) {
    // Compiling and the board I/O mapping happen once; only build_deploy_image is timed.
    auto result = stc::compile(ten_thousand_lines());
    const auto& program = *result.module;
    const auto entries = app::target::auto_map_board_io(program.variable_slots);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto image = app::target::build_deploy_image(program, entries);
        bytes = image->size();
        benchmark::DoNotOptimize(image);
    }
    state.counters["image_bytes"] = static_cast<double>(bytes);
    state.counters["instructions"] = static_cast<double>(program.instructions.size());
}
BENCHMARK(BM_BuildDeployImage)->Unit(benchmark::kMicrosecond);

// Returning size * n tells libcurl every byte was taken; a smaller value would abort the transfer.
std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurlPost(benchmark::State& state) {
    Sink sink;
    auto result = stc::compile(ten_thousand_lines());
    const auto image = *app::target::build_deploy_image(
        *result.module, app::target::auto_map_board_io(result.module->variable_slots));
    const std::string url = "http://" + sink.address() + "/api/deploy";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        // A fresh handle per POST, so every iteration opens a new connection, matching the sink
        // closing each one.
        CURL* c = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
        // An empty "Expect:" stops libcurl from sending Expect: 100-continue and waiting for the
        // server's go-ahead before a large body.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // CURLOPT_POSTFIELDS does not copy the data, so image must outlive curl_easy_perform; it
        // lives for the whole benchmark.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, image.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(image.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ignore_body);
        if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("POST failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
    }
    state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
