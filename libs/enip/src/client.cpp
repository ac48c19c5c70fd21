/*
 * Runs an EtherNet/IP session over one TCP connection and uses it to read and write tags. connect
 * resolves the host, opens TCP and registers a session, and only then replaces the current
 * Connection. read and write build CIP requests and run them through Connection::send_rr_data
 * under that connection's mutex, so exchanges never interleave on the stream; disconnect
 * unregisters and closes. A failure that leaves the stream inside a frame closes the connection,
 * after which reads and writes report "Not connected" until the next connect. Frames sent and
 * received are copied to the trace queue when one is attached.
 */
#include "brannox/enip/client.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "brannox/net/diag.hpp"
#include "brannox/net/resolve.hpp"
#include "brannox/net/tcp.hpp"

namespace brannox::enip {
namespace {

// Diagnostic target name; the tests filter events by this exact string.
constexpr std::string_view kTarget = "brannox::enip::client";

using net::Clock;
using net::IoOutcome;

// Eight uppercase hex digits, used for session handles and encapsulation statuses.
std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Reads back the context that encapsulation_header drew from its counter, so replies can be
// matched to this request; the frame always holds a whole header here.
std::uint64_t context_of(const Bytes& frame) {
    return parse_encapsulation_header(std::span<const std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize))
        .context;
}

// How one exchange ended.
struct Exchange {
    // Timeout is kept apart from Failed so callers can raise DriverError::timeout; whether the
    // connection survives is decided in send_rr_data.
    enum class Status { Ok, Timeout, Failed };
    Status status = Status::Ok;
    Bytes reply;          // the CIP reply
    std::string message;  // for Failed
};

}  // namespace

// Per-connection state, replaced as a whole by each successful connect.
struct EnipClient::Connection {
    std::mutex mutex;  // one exchange at a time, from request to parsed reply
    net::TcpConnection tcp;
    // Atomic because connected() reads it without the mutex.
    std::atomic<bool> open{false};
    // Handle from the RegisterSession reply; zero until then, and stamped into every later header.
    std::uint32_t session = 0;
    std::optional<net::QueueSender<TrafficEntry>> trace;

    // Direction 0 marks a frame sent and 1 a frame received; the entry records the session handle
    // as it stands at the time of the push.
    void push_traffic(std::uint8_t direction, std::uint16_t command, const Bytes& frame) {
        if (trace) trace->send(TrafficEntry{frame, net::wall_clock_ms(), session, command, direction});
    }

    // The Connection object stays after this, so later exchanges find the socket closed and fail
    // with "Not connected".
    void drop() {
        (void)tcp.close();
        open = false;
    }

    // One SendRRData exchange: the request goes out, then replies are read until the one that
    // echoes its sender context; replies to earlier requests (a target answering after their
    // time-out) are read whole and dropped. A stream left inside a frame is closed, so the next
    // exchange cannot take the rest of it for its header.
    Exchange send_rr_data(const Bytes& request, Clock::time_point deadline) {
        Exchange x;
        auto failed = [&](std::string m) {
            x.status = Exchange::Status::Failed;
            x.message = std::move(m);
            return x;
        };
        // A timeout keeps the connection only when nothing was transferred and the stream sits at
        // a frame boundary, so a late answer can still be skipped by its context. Any other
        // failure, or a timeout after part of a frame, closes the connection. Any timeout is
        // reported as Timeout, everything else as Failed.
        auto io_failed = [&](const IoOutcome& o, const char* what, bool inside_frame) {
            if (!o.timed_out() || o.transferred > 0 || inside_frame) drop();
            if (o.timed_out()) {
                x.status = Exchange::Status::Timeout;
                return x;
            }
            return failed(what);
        };
        if (!tcp.is_open()) return failed("Not connected");
        const Bytes frame = encapsulation_header(kSendRRData, session, send_rr_data_payload(request));
        const std::uint64_t context = context_of(frame);
        push_traffic(0, kSendRRData, frame);
        // A partly written frame leaves the target inside a frame, so it counts as inside_frame.
        if (auto o = tcp.write_all(frame, deadline); !o.ok())
            return io_failed(o, "Write SendRRData failed", o.transferred > 0);
        // Every pass shares the one deadline, so skipping stale replies still ends within this
        // exchange's time-out.
        for (;;) {
            Bytes reply(kHeaderSize);
            // Header reads pass false, yet a timeout after some header bytes still closes the
            // connection through the transferred count.
            if (auto o = tcp.read_exact(reply, deadline); !o.ok())
                return io_failed(o, "Read SendRRData header failed", false);
            const auto h = parse_encapsulation_header(std::span<const std::uint8_t, kHeaderSize>(reply.data(), kHeaderSize));
            // The announced body is read even when the status is bad, so the stream stays at a
            // frame boundary.
            reply.resize(kHeaderSize + h.length);
            if (auto o = tcp.read_exact(std::span(reply).subspan(kHeaderSize), deadline); !o.ok())
                return io_failed(o, "Read SendRRData body failed", true);
            push_traffic(1, kSendRRData, reply);
            // A reply to an earlier, timed-out request; it has been read whole above, so dropping
            // it leaves the stream at the next frame.
            if (h.context != context) {
                diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
                    return "dropped reply with sender context " + std::to_string(h.context) +
                           " while waiting for " + std::to_string(context);
                });
                continue;
            }
            // The body was read in full, so an error status here leaves the connection usable; a
            // status of 3 followed by a good read shows this.
            if (h.status != 0) return failed("SendRRData ENIP status 0x" + hex8(h.status));
            // The hex dump is built only inside the callback given to emit_lazy.
            diag::emit_lazy(diag::Level::Trace, kTarget, [&] {
                static constexpr char digits[] = "0123456789abcdef";
                std::string text = "reply ";
                for (auto b : std::span(reply).subspan(kHeaderSize)) text += {digits[b >> 4], digits[b & 15]};
                return text;
            });
            // The CIP reply is returned unparsed; read and write check its service and status
            // themselves.
            auto cip = parse_send_rr_data_body(std::span(reply).subspan(kHeaderSize));
            if (!cip) return failed(std::move(cip.error()));
            x.reply = std::move(*cip);
            return x;
        }
    }
};

EnipClient::EnipClient() = default;
EnipClient::~EnipClient() = default;

// Stored for connections made later, and copied into the current one under its mutex, so the sink
// changes between exchanges and never during one.
void EnipClient::attach_trace(net::QueueSender<TrafficEntry> sink) {
    trace_ = sink;
    if (connection_) {
        std::lock_guard lock(connection_->mutex);
        connection_->trace = std::move(sink);
    }
}

// Read without the mutex; open is atomic for this reason.
bool EnipClient::connected() const { return connection_ && connection_->open; }

std::uint32_t EnipClient::session_handle() const { return connection_ ? connection_->session : 0; }

Result<Ok, DriverError> EnipClient::connect(std::string_view host, std::uint16_t port) {
    // One deadline covers name resolution, the TCP connect and the RegisterSession exchange
    // together.
    const auto deadline = net::deadline_after(timeout_);
    const std::string address_text = std::string(host) + ":" + std::to_string(port);
    auto addresses = net::resolve_host(host, port, deadline);
    if (!addresses) {
        // A failed lookup counts as a timeout only when the deadline has already passed; otherwise
        // it is a connection failure naming host:port.
        if (Clock::now() >= deadline)
            return unexpected(
                DriverError::timeout("EtherNet/IP connect timeout (" + net::limit_text(timeout_) + ")"));
        return unexpected(
            DriverError::connection_failed("Failed to connect to " + address_text + " for EtherNet/IP"));
    }
    return connect_until(address_text, *addresses, deadline);
}

// Skips resolution, hands the given address strings to connect_any and starts a fresh deadline;
// address_text only labels errors and logs.
Result<Ok, DriverError> EnipClient::connect_addresses(const std::string& address_text,
                                                      std::span<const std::string> addresses) {
    return connect_until(address_text, addresses, net::deadline_after(timeout_));
}

Result<Ok, DriverError> EnipClient::connect_until(const std::string& address_text,
                                                  std::span<const std::string> addresses,
                                                  Clock::time_point deadline) {
    // The new state is built apart from connection_, so a failed attempt leaves any existing
    // connection as it was.
    auto conn = std::make_unique<Connection>();
    conn->trace = trace_;
    const auto timed_out = [&] {
        return unexpected(DriverError::timeout("EtherNet/IP connect timeout (" + net::limit_text(timeout_) + ")"));
    };
    const auto failed = [](std::string text) { return unexpected(DriverError::connection_failed(std::move(text))); };

    // The detailed reason goes to the debug log; the returned error names only the address.
    if (auto o = net::connect_any(conn->tcp, addresses, deadline); !o.ok()) {
        if (o.timed_out()) return timed_out();
        diag::emit_lazy(diag::Level::Debug, kTarget, [&] { return address_text + ": " + o.message; });
        return failed("Failed to connect to " + address_text + " for EtherNet/IP");
    }
    const Bytes version{0x01, 0x00, 0x00, 0x00};  // protocol version 1, no options
    const Bytes frame = encapsulation_header(kRegisterSession, 0, version);
    conn->push_traffic(0, kRegisterSession, frame);
    if (auto o = conn->tcp.write_all(frame, deadline); !o.ok())
        return o.timed_out() ? timed_out() : failed("Write RegisterSession failed");
    Bytes reply(kHeaderSize);
    if (auto o = conn->tcp.read_exact(reply, deadline); !o.ok())
        return o.timed_out() ? timed_out() : failed("Read RegisterSession header failed");
    const auto h = parse_encapsulation_header(std::span<const std::uint8_t, kHeaderSize>(reply.data(), kHeaderSize));
    // The status is checked before the body is read; on failure conn is discarded together with
    // its unread stream.
    if (h.status != 0) return failed("RegisterSession failed with status 0x" + hex8(h.status));
    // The body is read so the stream ends on a frame boundary; its contents are only traced.
    reply.resize(kHeaderSize + h.length);
    if (auto o = conn->tcp.read_exact(std::span(reply).subspan(kHeaderSize), deadline); !o.ok())
        return o.timed_out() ? timed_out() : failed("Read RegisterSession body failed");
    // Set before the reply is traced, so that entry records the new handle.
    conn->session = h.session;
    conn->push_traffic(1, kRegisterSession, reply);
    diag::emit_lazy(diag::Level::Debug, kTarget,
                    [&] { return "EtherNet/IP session registered: handle=0x" + hex8(h.session); });
    // The old connection is closed only after the new session is registered, and under the old
    // mutex, so an exchange still running on it finishes first.
    conn->open = true;
    if (connection_) {
        std::lock_guard lock(connection_->mutex);
        connection_->drop();
    }
    connection_ = std::move(conn);
    return Ok{};
}

// One exchange per tag, each with its own deadline of timeout_, with the mutex held across the
// whole batch. The first failure returns an error and discards the values already read.
Result<std::vector<CipValue>, DriverError> EnipClient::read(std::span<const EnipTagRequest> tags) {
    if (!connection_) return unexpected(DriverError::read_failed("Not connected"));
    Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    std::vector<CipValue> values;
    values.reserve(tags.size());
    for (const auto& tag : tags) {
        auto x = c.send_rr_data(build_read_tag_request(tag.name, tag.elements), net::deadline_after(timeout_));
        if (x.status == Exchange::Status::Timeout)
            return unexpected(DriverError::timeout("Read timeout for tag '" + tag.name + "'"));
        if (x.status == Exchange::Status::Failed) return unexpected(DriverError::read_failed(std::move(x.message)));
        auto value = parse_read_tag_response(x.reply);
        if (!value) return unexpected(DriverError::read_failed(std::move(value.error())));
        values.push_back(std::move(*value));
    }
    return values;
}

// A single exchange, following the same steps as a one-tag read, but with write errors and no
// status 0x06 allowed.
Result<Ok, DriverError> EnipClient::write(const EnipTagRequest& tag, const CipValue& value) {
    if (!connection_) return unexpected(DriverError::write_failed("Not connected"));
    Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    auto x = c.send_rr_data(build_write_tag_request(tag.name, value, tag.elements), net::deadline_after(timeout_));
    if (x.status == Exchange::Status::Timeout)
        return unexpected(DriverError::timeout("Write timeout for tag '" + tag.name + "'"));
    if (x.status == Exchange::Status::Failed) return unexpected(DriverError::write_failed(std::move(x.message)));
    auto r = parse_write_tag_response(x.reply);
    if (!r) return unexpected(DriverError::write_failed(std::move(r.error())));
    return Ok{};
}

// Keeps the Connection object after closing it, so a second call finds the socket closed and sends
// nothing, and reads then report "Not connected".
Result<Ok, DriverError> EnipClient::disconnect() {
    if (!connection_) return Ok{};
    Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    if (c.tcp.is_open()) {
        // The write is given the shorter of timeout_ and one second, and its outcome is ignored
        // because the socket is dropped next either way.
        const Bytes frame = encapsulation_header(kUnRegisterSession, c.session, {});
        c.push_traffic(0, kUnRegisterSession, frame);
        // No reply is awaited; a target that stopped reading must not hold the disconnect.
        (void)c.tcp.write_all(frame, net::deadline_after(std::min(timeout_, std::chrono::milliseconds{1000})));
    }
    c.drop();
    return Ok{};
}

}  // namespace brannox::enip
