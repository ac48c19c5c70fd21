#pragma once
// The wire layer of the S7 client: ISO-on-TCP framing (TPKT, COTP class 0) and the S7 jobs
// Setup Communication, Read Var and Write Var. Builders and reply parsers are pure functions over
// byte buffers; the only state is the PDU reference counter, which the caller owns.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brannox/net/driver_error.hpp"
#include "brannox/result.hpp"

namespace brannox::s7 {

using Bytes = std::vector<std::uint8_t>;
using PduCounter = std::atomic<std::uint16_t>;

// Area codes of an item; the byte on the wire is area_byte().
enum class S7Area : std::uint8_t {
    DataBlock = 0,
    Inputs = 1,
    Outputs = 2,
    Flags = 3,
    Timers = 4,
    Counters = 5,
};
std::uint8_t area_byte(S7Area area);

enum class S7DataType : std::uint8_t { Bit = 0, Byte = 1, Word = 2, DWord = 3, Real = 4, String = 5 };
// Transport size in the item address of a request (0x01 bit ... 0x08 real).
std::uint8_t transport_size(S7DataType type);

// One variable of a Read Var or Write Var job.
struct S7Item {
    std::optional<std::string> label;  // never sent
    std::uint16_t db_number = 0;
    std::uint16_t start = 0;  // byte address
    std::uint16_t count = 1;
    S7Area area = S7Area::Flags;
    S7DataType data_type = S7DataType::Byte;
    std::uint8_t bit = 0;
};

// Data bytes one item occupies in a Read Var reply (a bit item is one byte whatever its count).
std::size_t item_data_length(const S7Item& item);

struct S7Value {
    using Variant = std::variant<bool, std::uint8_t, std::uint16_t, std::uint32_t, float, std::string>;
    Variant v;

    static S7Value bit(bool b) { return {b}; }
    static S7Value byte(std::uint8_t b) { return {b}; }
    static S7Value word(std::uint16_t w) { return {w}; }
    static S7Value dword(std::uint32_t d) { return {d}; }
    static S7Value real(float f) { return {f}; }
    static S7Value string(std::string s) { return {std::move(s)}; }

    friend bool operator==(const S7Value&, const S7Value&) = default;
};
// "Bit(true)", "Word(4660)", ... for test messages and diagnostics.
std::string debug_text(const S7Value& value);

// TPKT header, COTP data header and S7 header sizes.
inline constexpr std::size_t kTpktHeader = 4;
inline constexpr std::size_t kCotpDataHeader = 3;
inline constexpr std::size_t kJobHeader = 10;
inline constexpr std::size_t kReplyHeader = 12;
// Devices answer no more than this many items in one Read Var job.
inline constexpr std::size_t kMaxReadItems = 20;

// The 22-byte COTP connection request, TPKT included; called TSAP 0x0100 + 32 * rack + slot.
Bytes build_cotp_connect(std::uint8_t rack, std::uint8_t slot);
// Checks the COTP part of a connection confirm (the bytes after the TPKT header).
Result<Ok, DriverError> check_cotp_confirm(std::span<const std::uint8_t> cotp);

// Each builder takes its PDU reference from `counter` (fetch-and-add of 1, wrapping).
Bytes build_setup_comm_request(PduCounter& counter);
Bytes build_read_var_request(PduCounter& counter, std::span<const S7Item> items);
Bytes build_write_var_request(PduCounter& counter, const S7Item& item, const S7Value& value);

// An S7 PDU inside TPKT and the COTP data header 02 F0 80.
Bytes tpkt_frame(std::span<const std::uint8_t> pdu);
// The PDU reference of a job or reply PDU (bytes 4-5), when the PDU is long enough to hold one.
std::optional<std::uint16_t> pdu_reference(std::span<const std::uint8_t> pdu);

// The negotiated PDU size; errors are ConnectionFailed.
Result<std::uint16_t, DriverError> parse_setup_comm_response(std::span<const std::uint8_t> pdu);
// One value per item, in item order; any refused or incomplete item fails the whole read.
// `first_item` numbers the items in error texts (1 for the first item of the caller's list).
Result<std::vector<S7Value>, DriverError> parse_read_var_response(
    std::span<const std::uint8_t> pdu, std::span<const S7Item> items, std::size_t first_item = 1);
Result<Ok, DriverError> parse_write_var_response(std::span<const std::uint8_t> pdu);

// Splits `items` into consecutive runs that one Read Var job each can carry: at most
// kMaxReadItems items, and both the request and its reply within `pdu_size`. Gives the run
// lengths, in order.
std::vector<std::size_t> plan_read_batches(std::span<const S7Item> items, std::uint16_t pdu_size);
// Byte sizes of the Read Var request and reply PDUs for `items`.
std::size_t read_request_size(std::span<const S7Item> items);
std::size_t read_reply_size(std::span<const S7Item> items);

}  // namespace brannox::s7
