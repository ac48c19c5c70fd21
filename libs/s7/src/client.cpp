/*
 * Carries out the S7 client: connecting resolves the host, opens TCP, reads the COTP connection
 * confirm by hand, then runs Setup Communication through the same exchange routine that read and
 * write use. A new Connection is built aside and installed only when every step succeeds, so a
 * failed connect leaves the previous connection as it was. read and write hold the connection's
 * mutex for a whole job, take each PDU reference from its shared counter, give every job a fresh
 * deadline, and turn the exchange's outcome into a DriverError before parsing the reply. An
 * exchange that loses the frame boundary closes the stream and clears open, after which calls get
 * not_connected.
 */
#include "brannox/s7/client.hpp"

#include "brannox/net/diag.hpp"
#include "brannox/net/resolve.hpp"

namespace brannox::s7 {
namespace {

constexpr std::string_view kTarget = "brannox::s7::client";

using net::Clock;
using net::IoOutcome;
using net::limit_text;

// How one frame read ended.
struct Frame {
    enum class Status { Ok, Timeout, Failed };
    Status status = Status::Ok;
    Bytes pdu;                // the S7 PDU after the COTP data header
    DriverError error;        // for Failed: ReadFailed with the receive routine's text
    bool framing_lost = false;  // the stream may be inside a frame: it cannot be used again
};

// Reads one TPKT frame and gives the S7 PDU in it.
Frame recv_s7_payload(net::TcpConnection& tcp, Clock::time_point deadline) {
    Frame f;
    // Sets the status and error on the Frame being built and gives it back, so each read failure
    // returns in one line.
    auto fail_io = [&](const IoOutcome& o, const char* what, bool inside_frame) {
        f.status = o.timed_out() ? Frame::Status::Timeout : Frame::Status::Failed;
        f.error = DriverError::read_failed(std::string(what) + o.message);
        // A time-out before the first byte of a frame leaves the stream where it was; anything
        // else leaves it inside a frame or broken.
        f.framing_lost = inside_frame || o.transferred > 0 || !o.timed_out();
        return f;
    };
    std::uint8_t header[kTpktHeader];
    if (auto o = tcp.read_exact(header, deadline); !o.ok())
        return fail_io(o, "S7 TPKT header: ", false);
    // A first byte other than 3 means the stream is not at the start of a frame, so nothing after
    // it can be trusted.
    if (header[0] != 3) {
        f.status = Frame::Status::Failed;
        f.error = DriverError::read_failed("Invalid TPKT version: " + std::to_string(header[0]));
        f.framing_lost = true;
        return f;
    }
    // Big-endian length that counts the 4-byte header itself: bytes 00 16 give 22, leaving 18
    // bytes to read.
    const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
    // Checked before the subtraction below, which would otherwise wrap around to a huge size.
    if (length < kTpktHeader) {
        f.status = Frame::Status::Failed;
        f.error = DriverError::read_failed("Invalid TPKT length: " + std::to_string(length));
        f.framing_lost = true;
        return f;
    }
    Bytes rest(length - kTpktHeader);
    if (auto o = tcp.read_exact(rest, deadline); !o.ok()) return fail_io(o, "S7 payload: ", true);
    // The whole frame has been read here, so the stream stays aligned and framing_lost is left
    // false.
    if (rest.size() < kCotpDataHeader) {
        f.status = Frame::Status::Failed;
        f.error = DriverError::read_failed("S7 COTP payload too short");
        return f;
    }
    f.pdu.assign(rest.begin() + kCotpDataHeader, rest.end());
    return f;
}

}  // namespace

// State of one open connection, shared by read, write and disconnect under its mutex.
struct S7Client::Connection {
    std::mutex mutex;  // one exchange at a time, from request to parsed reply
    net::TcpConnection tcp;
    // Atomic because connected() reads it without taking the mutex.
    std::atomic<bool> open{false};
    PduCounter pdu_ref{1};
    // Replaced by the negotiated size before the connection is installed, so read never plans with
    // this value.
    std::uint16_t pdu_size = 480;
    std::uint8_t rack = 0;
    std::uint8_t slot = 0;

    // Leaves the object in place, so later calls see open false and report not_connected instead
    // of using a closed socket.
    void drop() {
        (void)tcp.close();
        open = false;
    }

    // How an exchange ended, before the reply is parsed.
    struct Exchange {
        enum class Status { Ok, Timeout, SendFailed, RecvFailed };
        Status status = Status::Ok;
        Bytes pdu;
        DriverError error;
    };

    // Sends one job and waits for the reply that echoes its PDU reference; replies to earlier
    // jobs (a PLC answering after their time-out) are read and dropped. A stream left inside a
    // frame is closed, so the next job cannot read the rest of it as its reply.
    Exchange exchange(const Bytes& job, Clock::time_point deadline) {
        Exchange x;
        // Empty when the job is too short to hold a reference; then any reply is accepted below.
        const auto ref = pdu_reference(job);
        if (auto o = tcp.write_all(tpkt_frame(job), deadline); !o.ok()) {
            // A send that timed out with nothing written leaves the stream clean; a partial write
            // or any other failure would leave half a frame on the wire.
            if (!o.timed_out() || o.transferred > 0) drop();
            x.status = o.timed_out() ? Exchange::Status::Timeout : Exchange::Status::SendFailed;
            return x;
        }
        for (;;) {
            Frame f = recv_s7_payload(tcp, deadline);
            // Done before the status checks so a time-out in the middle of a payload also closes
            // the stream.
            if (f.framing_lost) drop();
            if (f.status == Frame::Status::Timeout) {
                x.status = Exchange::Status::Timeout;
                return x;
            }
            if (f.status == Frame::Status::Failed) {
                x.status = Exchange::Status::RecvFailed;
                x.error = std::move(f.error);
                return x;
            }
            const auto reply_ref = pdu_reference(f.pdu);
            // Waiting for reference 7 and receiving a reply carrying 5 logs it and reads again; a
            // frame without a reference is taken as the reply.
            if (reply_ref && ref && *reply_ref != *ref) {
                diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
                    return "dropped reply with PDU reference " + std::to_string(*reply_ref) +
                           " while waiting for " + std::to_string(*ref);
                });
                // The loop keeps the same deadline, so stale replies cannot stretch the exchange
                // past its limit.
                continue;
            }
            diag::emit_lazy(diag::Level::Trace, kTarget, [&] {
                // Each byte becomes two lowercase hex digits, so 0x3A is written as "3a".
                static constexpr char digits[] = "0123456789abcdef";
                std::string text = "reply ";
                for (auto b : f.pdu) text += {digits[b >> 4], digits[b & 15]};
                return text;
            });
            x.pdu = std::move(f.pdu);
            return x;
        }
    }
};

S7Client::S7Client() = default;
S7Client::~S7Client() = default;

bool S7Client::connected() const { return connection_ && connection_->open; }

// Stays at the last negotiated size after disconnect, since the Connection object is kept; 0 only
// before the first successful connect.
std::uint16_t S7Client::pdu_size() const { return connection_ ? connection_->pdu_size : 0; }

Result<Ok, DriverError> S7Client::connect(std::string_view host, std::uint16_t port,
                                          std::uint8_t rack, std::uint8_t slot) {
    // One deadline covers resolution, the TCP connect, the COTP handshake and Setup Communication
    // together.
    const auto deadline = net::deadline_after(timeout_);
    const std::string address_text = std::string(host) + ":" + std::to_string(port);
    auto addresses = net::resolve_host(host, port, deadline);
    if (!addresses) {
        // A failed resolution counts as a time-out only when the shared deadline has already
        // passed.
        if (Clock::now() >= deadline)
            return unexpected(DriverError::timeout("S7 connect timeout (" + limit_text(timeout_) + ")"));
        return unexpected(
            DriverError::connection_failed(address_text + ": could not resolve to any address"));
    }
    return connect_until(address_text, *addresses, rack, slot, deadline);
}

Result<Ok, DriverError> S7Client::connect_addresses(const std::string& address_text,
                                                    std::span<const std::string> addresses,
                                                    std::uint8_t rack, std::uint8_t slot) {
    // The deadline starts here, so every address in the list shares one limit.
    return connect_until(address_text, addresses, rack, slot, net::deadline_after(timeout_));
}

Result<Ok, DriverError> S7Client::connect_until(const std::string& address_text,
                                                std::span<const std::string> addresses,
                                                std::uint8_t rack, std::uint8_t slot,
                                                net::Clock::time_point deadline) {
    // Destroyed on any early return; connection_ is only touched once every step has succeeded.
    auto conn = std::make_unique<Connection>();
    const auto timed_out = [&] {
        return unexpected(DriverError::timeout("S7 connect timeout (" + limit_text(timeout_) + ")"));
    };
    const auto failed = [](std::string text) {
        return unexpected(DriverError::connection_failed(std::move(text)));
    };

    if (auto o = net::connect_any(conn->tcp, addresses, deadline); !o.ok()) {
        if (o.timed_out()) return timed_out();
        return failed(address_text + ": " + o.message);
    }
    if (auto o = conn->tcp.write_all(build_cotp_connect(rack, slot), deadline); !o.ok())
        return o.timed_out() ? timed_out() : failed("COTP CR send: " + o.message);
    // The connection confirm carries no COTP data header and no S7 PDU, so its frame is read here
    // rather than through recv_s7_payload.
    std::uint8_t header[kTpktHeader];
    if (auto o = conn->tcp.read_exact(header, deadline); !o.ok())
        return o.timed_out() ? timed_out() : failed("TPKT header read: " + o.message);
    if (header[0] != 3) return failed("Invalid TPKT version: " + std::to_string(header[0]));
    const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
    if (length < kTpktHeader) return failed("Invalid TPKT packet length: " + std::to_string(length));
    Bytes cotp(length - kTpktHeader);
    if (auto o = conn->tcp.read_exact(cotp, deadline); !o.ok())
        return o.timed_out() ? timed_out() : failed("COTP payload read: " + o.message);
    if (auto r = check_cotp_confirm(cotp); !r) return unexpected(std::move(r.error()));

    // Setup Communication carries reference 1; because the builders fetch-and-add, later jobs get
    // 2, 3 and so on.
    conn->pdu_ref = 1;
    const Bytes setup = build_setup_comm_request(conn->pdu_ref);
    auto x = conn->exchange(setup, deadline);
    switch (x.status) {
        case Connection::Exchange::Status::Timeout:
            return timed_out();
        case Connection::Exchange::Status::SendFailed:
            return failed("S7 Setup Comm send: Failed to send S7 data");
        case Connection::Exchange::Status::RecvFailed:
            return failed("S7 Setup Comm recv: " + x.error.text());
        case Connection::Exchange::Status::Ok:
            break;
    }
    auto size = parse_setup_comm_response(x.pdu);
    if (!size) return unexpected(std::move(size.error()));

    conn->pdu_size = *size;
    conn->rack = rack;
    conn->slot = slot;
    conn->open = true;
    diag::emit_lazy(diag::Level::Info, kTarget, [&] {
        return "Connected to S7 PLC rack=" + std::to_string(rack) + ", slot=" + std::to_string(slot) +
               ", PDU size=" + std::to_string(*size);
    });
    // Taking the old mutex waits for any exchange in progress on the old connection before its
    // stream is closed.
    if (connection_) {
        std::lock_guard lock(connection_->mutex);
        connection_->drop();
    }
    connection_ = std::move(conn);
    return Ok{};
}

Result<std::vector<S7Value>, DriverError> S7Client::read(std::span<const S7Item> items) {
    if (!connection_) return unexpected(DriverError::not_connected());
    Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    // Also false after an earlier exchange dropped the stream.
    if (!c.open) return unexpected(DriverError::not_connected());
    std::vector<S7Value> values;
    values.reserve(items.size());
    std::size_t done = 0;
    // Each run is at most kMaxReadItems long, so 25 items need at least two jobs even when their
    // sizes would fit one.
    for (std::size_t run : plan_read_batches(items, c.pdu_size)) {
        const auto batch = items.subspan(done, run);
        const Bytes job = build_read_var_request(c.pdu_ref, batch);
        diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
            return "Read Var job: " + std::to_string(run) + " items, reference " +
                   std::to_string(pdu_reference(job).value_or(0));
        });
        // Every job gets its own full limit, so a read split into three jobs can take up to three
        // times the timeout.
        auto x = c.exchange(job, net::deadline_after(timeout_));
        switch (x.status) {
            case Connection::Exchange::Status::Timeout:
                return unexpected(DriverError::timeout("S7 read timeout (" + limit_text(timeout_) + ")"));
            case Connection::Exchange::Status::SendFailed:
                return unexpected(DriverError::read_failed("Send: Failed to send S7 data"));
            case Connection::Exchange::Status::RecvFailed:
                return unexpected(DriverError::read_failed("Recv: " + x.error.text()));
            case Connection::Exchange::Status::Ok:
                break;
        }
        // Numbers items by their place in the caller's list, so a second batch after 20 items
        // starts its error texts at item 21.
        auto parsed = parse_read_var_response(x.pdu, batch, done + 1);
        // An error in any batch discards the values already parsed from earlier batches.
        if (!parsed) return unexpected(std::move(parsed.error()));
        for (auto& v : *parsed) values.push_back(std::move(v));
        done += run;
    }
    return values;
}

Result<Ok, DriverError> S7Client::write(const S7Item& item, const S7Value& value) {
    if (!connection_) return unexpected(DriverError::not_connected());
    Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    if (!c.open) return unexpected(DriverError::not_connected());
    const Bytes job = build_write_var_request(c.pdu_ref, item, value);
    diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
        return "Write Var job: " + debug_text(value) + ", reference " +
               std::to_string(pdu_reference(job).value_or(0));
    });
    auto x = c.exchange(job, net::deadline_after(timeout_));
    switch (x.status) {
        case Connection::Exchange::Status::Timeout:
            return unexpected(DriverError::timeout("S7 write timeout (" + limit_text(timeout_) + ")"));
        case Connection::Exchange::Status::SendFailed:
            return unexpected(DriverError::write_failed("Send: Failed to send S7 data"));
        case Connection::Exchange::Status::RecvFailed:
            return unexpected(DriverError::write_failed("Recv: " + x.error.text()));
        case Connection::Exchange::Status::Ok:
            break;
    }
    // A single job, since Write Var here carries exactly one item.
    return parse_write_var_response(x.pdu);
}

// Waits on the mutex for a running exchange to end, then closes; calling it again or with no
// connection also returns Ok.
Result<Ok, DriverError> S7Client::disconnect() {
    if (!connection_) return Ok{};
    std::lock_guard lock(connection_->mutex);
    connection_->drop();
    return Ok{};
}

}  // namespace brannox::s7
