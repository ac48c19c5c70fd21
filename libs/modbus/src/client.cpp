/*
 * Implements a Modbus/TCP client. connect opens one TCP connection and holds it in a Connection
 * object. read merges a list of tag requests into as few range reads as it can and decodes each
 * tag from the returned words, and write encodes one value as a coil, single-register or
 * multi-register write. Every exchange goes through Connection::transact, which builds the MBAP
 * frame, numbers it with a rolling transaction id and waits for the matching reply under one
 * deadline. The Connection mutex serializes read, write and disconnect, so requests and replies
 * from different callers never interleave. When a trace sink is attached, each request sent and
 * each decoded read reply is also queued as a traffic entry.
 */
#include "brannox/modbus/client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "brannox/net/diag.hpp"

namespace brannox::modbus {
namespace {

constexpr std::string_view kTarget = "brannox::modbus::client";

// Values are the Modbus function codes placed in the request's function byte. A device signals
// refusal by echoing the code with the high bit (0x80) set.
enum class Fc : std::uint8_t {
    ReadCoils = 1,
    ReadDiscreteInputs = 2,
    ReadHoldingRegisters = 3,
    ReadInputRegisters = 4,
    WriteSingleCoil = 5,
    WriteSingleRegister = 6,
    WriteMultipleCoils = 15,
    WriteMultipleRegisters = 16,
};

bool is_bit_type(std::string_view t) { return t == "coil" || t == "discrete"; }

// Any type other than coil, discrete or input, including an unknown string, is read as holding
// registers.
Fc read_function(std::string_view t) {
    if (t == "coil") return Fc::ReadCoils;
    if (t == "discrete") return Fc::ReadDiscreteInputs;
    if (t == "input") return Fc::ReadInputRegisters;
    return Fc::ReadHoldingRegisters;
}

// Big-endian, the byte order of every Modbus field: put16(out, 0x1234) appends 0x12 then 0x34, and
// get16 reads the pair back the same way.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// For example, 1000 gives "0x03E8": six characters plus the terminator fit the eight-byte buffer.
std::string hex_word(std::uint16_t w) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", w);
    return buf;
}

// Quotes each word and stops after limit words. For example, 1000..1002 with limit 8 gives
// ["0x03E8", "0x03E9", "0x03EA"].
std::string word_list(const std::vector<std::uint16_t>& words, std::size_t limit) {
    std::string s = "[";
    for (std::size_t i = 0; i < words.size() && i < limit; ++i) {
        if (i) s += ", ";
        s += '"' + hex_word(words[i]) + '"';
    }
    return s + "]";
}

// Outcome of one request/reply exchange.
struct Reply {
    // Exception means the device answered with an exception code. Timeout and Failed come either
    // from the socket outcome or from a reply that could not be framed or matched.
    enum class Status { Ok, Exception, Timeout, Failed };
    Status status = Status::Ok;
    std::uint8_t exception_code = 0;
    std::string message;             // for Failed
    std::vector<std::uint8_t> data;  // the reply PDU after the function code
};

}  // namespace

// Codes without a name here (for example 7, 9 or anything above 11) render as Custom(n).
std::string exception_name(std::uint8_t code) {
    switch (code) {
        case 1:
            return "IllegalFunction";
        case 2:
            return "IllegalDataAddress";
        case 3:
            return "IllegalDataValue";
        case 4:
            return "ServerDeviceFailure";
        case 5:
            return "Acknowledge";
        case 6:
            return "ServerDeviceBusy";
        case 8:
            return "MemoryParityError";
        case 10:
            return "GatewayPathUnavailable";
        case 11:
            return "GatewayTargetDevice";
        default:
            return "Custom(" + std::to_string(code) + ")";
    }
}

struct ModbusClient::Connection {
    // One deadline per exchange. It covers writing the request and every read after it, including
    // reads of stale replies that get dropped.
    std::chrono::steady_clock::duration timeout = kTimeout;
    std::mutex mutex;  // one operation at a time, from request to parsed reply
    net::TcpConnection tcp;
    std::optional<net::QueueSender<ModbusTrafficEntry>> traffic_sink;
    WordOrder word_order = WordOrder::HighWordFirst;
    std::uint8_t unit_id = 0;
    // Starts at 1 and wraps from 65535 to 0 through unsigned arithmetic. It is only advanced
    // inside transact, which callers reach while holding the mutex.
    std::uint16_t next_transaction = 1;

    bool tracing() const { return traffic_sink.has_value(); }

    // Does nothing without a sink. Callers that build a costly detail string check tracing() first
    // so the work is skipped.
    void push_traffic_entry(const char* direction, Fc fc, std::uint16_t address, std::string detail,
                            std::uint16_t quantity) {
        if (!traffic_sink) return;
        traffic_sink->send(ModbusTrafficEntry{direction, std::move(detail), net::wall_clock_ms(), address,
                                              quantity, static_cast<std::uint8_t>(fc)});
    }

    // Sends one request and waits for the reply that carries the same transaction id. Replies
    // to earlier requests (a device answering after their time-out) are read and dropped, so a
    // late answer can never be taken for the answer to this request.
    Reply transact(Fc fc, const std::vector<std::uint8_t>& payload) {
        const auto deadline = net::deadline_after(timeout);
        const std::uint16_t tid = next_transaction++;
        std::vector<std::uint8_t> frame;
        frame.reserve(8 + payload.size());
        put16(frame, tid);
        put16(frame, 0);  // protocol id
        // The MBAP length counts the unit id, the function code and the payload. For example, a
        // register read with its four-byte payload gives 6.
        put16(frame, static_cast<std::uint16_t>(2 + payload.size()));
        frame.push_back(unit_id);
        frame.push_back(static_cast<std::uint8_t>(fc));
        frame.insert(frame.end(), payload.begin(), payload.end());

        Reply r;
        // Maps a socket outcome to Timeout or Failed and returns a copy of the reply carrying its
        // message.
        auto io_failure = [&r](const net::IoOutcome& o) {
            r.status = o.timed_out() ? Reply::Status::Timeout : Reply::Status::Failed;
            r.message = o.message;
            return r;
        };
        if (auto o = tcp.write_all(frame, deadline); !o.ok()) return io_failure(o);

        // Repeats only when the transaction id does not match. Every read shares the same
        // deadline, so a stream of stale replies still ends in a timeout.
        for (;;) {
            std::uint8_t header[7];
            if (auto o = tcp.read_exact(header, deadline); !o.ok()) return io_failure(o);
            const std::uint16_t reply_tid = get16(header);
            const std::uint16_t protocol = get16(header + 2);
            const std::uint16_t length = get16(header + 4);
            // The length counts the unit id and the PDU (function code and at most 252 bytes).
            if (protocol != 0 || length < 3 || length > 254) {
                // Framing is lost: drop what is buffered so the next request starts afresh.
                tcp.discard_pending();
                r.status = Reply::Status::Failed;
                r.message = "Malformed reply header (protocol id " + std::to_string(protocol) +
                            ", length " + std::to_string(length) + ")";
                return r;
            }
            // The unit id was already read as the last header byte, so the body is length - 1
            // bytes. Since length is at least 3, the body holds at least two bytes and pdu[1]
            // exists.
            std::vector<std::uint8_t> pdu(length - 1);
            if (auto o = tcp.read_exact(pdu, deadline); !o.ok()) return io_failure(o);
            // The whole frame is read before the id is checked, so the stream stays aligned on the
            // next frame boundary.
            if (reply_tid != tid) {
                diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
                    return "dropped reply to transaction " + std::to_string(reply_tid) +
                           " while waiting for " + std::to_string(tid);
                });
                continue;
            }
            const std::uint8_t reply_fc = pdu[0];
            // For example, a refused holding-register read (3) comes back as 0x83, with the
            // exception code in the next byte.
            if (reply_fc == (static_cast<std::uint8_t>(fc) | 0x80)) {
                r.status = Reply::Status::Exception;
                r.exception_code = pdu[1];
                return r;
            }
            if (reply_fc != static_cast<std::uint8_t>(fc)) {
                r.status = Reply::Status::Failed;
                r.message = "Unexpected function code " + std::to_string(reply_fc) +
                            " in reply to " + std::to_string(static_cast<int>(fc));
                return r;
            }
            // For reads, data still begins with the byte-count field; for writes it holds whatever
            // follows the function code.
            r.data.assign(pdu.begin() + 1, pdu.end());
            return r;
        }
    }

    // Reads `quantity` bits or registers from `start`: the register words (bits as 0 or 1), or
    // nothing when the device did not answer with data.
    std::optional<std::vector<std::uint16_t>> read_span(Fc fc, bool bits, std::uint16_t start,
                                                        std::uint16_t quantity) {
        std::vector<std::uint8_t> payload;
        put16(payload, start);
        put16(payload, quantity);
        Reply r = transact(fc, payload);
        if (r.status != Reply::Status::Ok) {
            diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
                return r.status == Reply::Status::Exception
                           ? "read refused: " + exception_name(r.exception_code)
                           : "read failed: " + r.message;
            });
            return std::nullopt;
        }
        // The first byte is the byte count and must equal the bytes that follow. For example, {4,
        // 0, 9} is refused because 4 != 2.
        if (r.data.empty() || r.data[0] != r.data.size() - 1)
            return std::nullopt;  // bad byte count
        const std::uint8_t* p = r.data.data() + 1;
        const std::size_t byte_count = r.data[0];
        std::vector<std::uint16_t> words;
        if (bits) {
            // Bits are packed least significant first: bit 10 is byte 1, bit 2. Capping at
            // quantity ignores the padding bits of the last byte.
            std::size_t n = std::min<std::size_t>(quantity, byte_count * 8);
            words.reserve(n);
            for (std::size_t i = 0; i < n; ++i) words.push_back((p[i / 8] >> (i % 8)) & 1);
        } else {
            words.reserve(byte_count / 2);
            // A trailing odd byte is ignored. For example, a byte count of 6 yields three words.
            for (std::size_t i = 0; i + 1 < byte_count; i += 2) words.push_back(get16(p + i));
        }
        return words;
    }
};

ModbusClient::ModbusClient() = default;
ModbusClient::~ModbusClient() = default;

// Only records that connect succeeded and disconnect has not run since. Failed exchanges leave the
// connection in place.
bool ModbusClient::connected() const { return connection_ != nullptr; }

Result<Ok, DriverError> ModbusClient::connect(const ModbusClientConfig& config) {
    host_ = config.host;
    port_ = config.port;
    unit_id_ = config.unit_id;
    const std::string address = config.host + ":" + std::to_string(config.port);
    // The joined text must parse as a socket address. A host name such as localhost, or ::1
    // without brackets, is refused before any socket is opened.
    if (auto parsed = net::parse_socket_address(address); !parsed)
        return unexpected(
            DriverError::invalid_config("Invalid address '" + address + "': " + parsed.error()));

    // Built and connected before it is stored. A failing connect leaves connection_ as it was, and
    // a successful one replaces and destroys any earlier Connection.
    auto conn = std::make_unique<Connection>();
    conn->word_order = config.word_order;
    conn->unit_id = config.unit_id;
    // Bounded like every exchange: an unreachable device must not hold the caller for the
    // operating system's connect time-out, which can be minutes.
    if (auto o = conn->tcp.connect(address, net::deadline_after(kTimeout)); !o.ok())
        return unexpected(DriverError::connection_failed(o.message));
    diag::emit_lazy(diag::Level::Info, kTarget, [&] {
        return "connected to " + address + " unit " + std::to_string(config.unit_id) + " as " +
               config.client_name;
    });
    connection_ = std::move(conn);
    return Ok{};
}

// The sink belongs to the current Connection. Before connect it is dropped, and a later connect
// starts without one.
void ModbusClient::attach_trace(net::QueueSender<ModbusTrafficEntry> sink) {
    if (connection_) connection_->traffic_sink = std::move(sink);
}

// Returns exactly one value per request, in request order. NaN marks anything that could not be
// read or decoded.
std::vector<ModbusValue> ModbusClient::read(const std::vector<ModbusRequest>& requests) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ModbusValue> values;
    values.reserve(requests.size());
    if (!connection_) {
        values.assign(requests.size(), ModbusValue::f64(nan));
        return values;
    }
    Connection& c = *connection_;
    // The lock is held across every span, so one call's reads are never interleaved with another
    // caller's exchange.
    std::lock_guard lock(c.mutex);

    std::size_t i = 0;
    while (i < requests.size()) {
        const ModbusRequest& first = requests[i];
        const bool bits = is_bit_type(first.register_type);
        const unsigned cap = bits ? kMaxReadBits : kMaxReadRegisters;
        const std::uint32_t start = first.address;
        // 32-bit arithmetic keeps an address plus its register count from wrapping at 65536.
        std::uint32_t end = start + register_count(first.data_type);
        std::size_t j = i + 1;
        // Neighbouring or overlapping requests of the same type share one read, as long as the
        // merged read stays within what a device accepts in one request.
        for (; j < requests.size(); ++j) {
            const ModbusRequest& next = requests[j];
            if (next.register_type != first.register_type) break;
            // A request starting exactly at end joins as a contiguous run. For example, holding 10
            // then 12 gives end 11, and 12 > 11 starts a new span. A lower address also breaks the
            // run, so only ascending or overlapping requests merge.
            if (next.address < start || next.address > end) break;
            std::uint32_t next_end =
                std::max(end, std::uint32_t{next.address} + register_count(next.data_type));
            // This keeps each span within the cap. For example, 130 consecutive holding registers
            // become reads of 125 and 5.
            if (next_end - start > cap) break;
            end = next_end;
        }
        const auto quantity = static_cast<std::uint16_t>(end - start);
        const Fc fc = read_function(first.register_type);
        const auto start16 = static_cast<std::uint16_t>(start);

        if (c.tracing())
            c.push_traffic_entry("TX", fc, start16, "count=" + std::to_string(quantity), quantity);
        // A refusal, a time-out or a bad byte count yields nullopt. Every request in this span
        // then becomes NaN, and the loop goes on with the next span.
        auto words = c.read_span(fc, bits, start16, quantity);
        if (words && c.tracing()) {
            std::string detail;
            if (bits) {
                detail = "[";
                // The trace shows at most 16 bit values here, and at most 8 register words in the
                // other branch.
                for (std::size_t k = 0; k < words->size() && k < 16; ++k)
                    detail += (k ? ", " : "") + std::to_string((*words)[k]);
                detail += "]";
            } else {
                detail = word_list(*words, 8);
            }
            c.push_traffic_entry("RX", fc, start16, std::move(detail), quantity);
        }
        for (std::size_t k = i; k < j; ++k) {
            double v = nan;
            if (words) {
                // Each request's words are located by its offset into the span. For example, a
                // span from 1000 with an Int32 request at 1001 decodes words 1 and 2.
                const std::size_t offset = requests[k].address - start;
                const std::size_t n = register_count(requests[k].data_type);
                // When the device returned fewer words than asked, requests reaching past the end
                // stay NaN.
                if (offset + n <= words->size()) {
                    v = registers_to_value(std::span(words->data() + offset, n),
                                           requests[k].data_type, c.word_order) *
                        requests[k].scale;
                }
            }
            values.push_back(ModbusValue::f64(v));
        }
        i = j;
    }
    return values;
}

Result<Ok, DriverError> ModbusClient::write(const ModbusRequest& request, ModbusValue value) {
    if (!connection_) return unexpected(DriverError::not_connected());
    Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    // Only the numeric field of the value is used, whatever its kind.
    const double x = value.number;
    std::vector<std::uint8_t> payload;
    put16(payload, request.address);
    Reply r;

    if (request.register_type == "coil") {
        const bool on = x != 0.0;  // NaN counts as on
        c.push_traffic_entry("TX", Fc::WriteSingleCoil, request.address,
                             std::string("coil=") + (on ? "ON" : "OFF"), 1);
        std::vector<std::uint8_t> single = payload;
        // A single-coil write encodes ON as 0xFF00 and OFF as 0x0000.
        put16(single, on ? 0xFF00 : 0x0000);
        r = c.transact(Fc::WriteSingleCoil, single);
        // Any non-Ok outcome, including a time-out, triggers the second attempt. That attempt gets
        // a fresh deadline of its own.
        if (r.status != Reply::Status::Ok) {
            // Some devices implement only the multiple-coil write.
            c.push_traffic_entry("TX", Fc::WriteMultipleCoils, request.address, "(retry with FC0F)",
                                 1);
            std::vector<std::uint8_t> multiple = payload;
            // Quantity 1, byte count 1, then the coil bit. For address 9 set ON, the payload is
            // {0, 9, 0, 1, 1, 1}.
            put16(multiple, 1);
            multiple.push_back(1);
            multiple.push_back(on ? 1 : 0);
            r = c.transact(Fc::WriteMultipleCoils, multiple);
        }
    } else {
        auto words = value_to_registers(x, request.data_type, c.word_order);
        // One word goes out as a single-register write whose payload is the address followed by
        // the value.
        if (words.size() == 1) {
            c.push_traffic_entry("TX", Fc::WriteSingleRegister, request.address, hex_word(words[0]),
                                 1);
            put16(payload, words[0]);
            r = c.transact(Fc::WriteSingleRegister, payload);
        } else {
            const auto n = static_cast<std::uint16_t>(words.size());
            if (c.tracing())
                c.push_traffic_entry("TX", Fc::WriteMultipleRegisters, request.address,
                                     word_list(words, words.size()), n);
            put16(payload, n);
            // The byte count is twice the word count. For example, an Int32 gives n = 2 and a byte
            // count of 4.
            payload.push_back(static_cast<std::uint8_t>(2 * n));
            for (auto w : words) put16(payload, w);
            r = c.transact(Fc::WriteMultipleRegisters, payload);
        }
    }

    // Failed keeps the reply's own message, for example a malformed header.
    switch (r.status) {
        case Reply::Status::Ok:
            return Ok{};
        case Reply::Status::Exception:
            return unexpected(DriverError::write_failed("Device rejected write (" +
                                                        exception_name(r.exception_code) +
                                                        ") \u2014 device may not support writes"));
        case Reply::Status::Timeout:
            return unexpected(DriverError::timeout("Write timeout for tag '" + request.name + "'"));
        case Reply::Status::Failed:
            return unexpected(DriverError::write_failed(r.message));
    }
    return Ok{};
}

Result<Ok, DriverError> ModbusClient::disconnect() {
    if (!connection_) return Ok{};
    // connection_ is cleared first, so connected() turns false even when close fails, and a second
    // disconnect returns Ok.
    std::unique_ptr<Connection> conn = std::move(connection_);
    net::IoOutcome o;
    {
        // Taking the lock waits for an operation that already holds the mutex to finish before the
        // socket closes.
        std::lock_guard lock(conn->mutex);
        o = conn->tcp.close();
    }
    if (!o.ok()) return unexpected(DriverError::protocol_error(o.message));
    return Ok{};
}

}  // namespace brannox::modbus
