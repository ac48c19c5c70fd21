/*
 * Builds and parses the byte frames of the S7 protocol over COTP and TPKT: the connection request,
 * the Setup Communication, Read Var and Write Var jobs, and their replies. Builders append
 * big-endian fields to a Bytes vector and take each job's PDU reference from a shared PduCounter,
 * so consecutive jobs built on one counter carry consecutive references, which pdu_reference reads
 * back from bytes 4–5. Parsers first pass a reply through check_reply, then walk its item section
 * and turn a failing item return code into a DriverError of the job's own kind. item_data_length
 * feeds read_request_size, read_reply_size and plan_read_batches, so a long read list is cut into
 * runs whose request and reply both fit the negotiated PDU size.
 */
#include "brannox/s7/frames.hpp"

#include <bit>
#include <cstdio>

#include "brannox/utf8.hpp"

namespace brannox::s7 {
namespace {

// Writes only the low 16 bits of v, high byte first; 32-bit values are written as two calls, upper
// half first.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// The caller must make sure at + 1 is inside b.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Zero-pads to width hex digits after "0x", e.g. hex(0x8104, 4) gives "0x8104" and hex(5, 2) gives
// "0x05".
std::string hex(unsigned value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", width, value);
    return buf;
}

// Job header: protocol id, job, reserved, reference, parameter and data lengths.
void put_job_header(Bytes& out, PduCounter& counter, std::size_t params, std::size_t data) {
    // fetch_add hands each call the current value and advances the counter, so the next job gets
    // the next reference; the value is kept in 16 bits.
    const std::uint16_t ref = counter.fetch_add(1, std::memory_order_relaxed);
    out.insert(out.end(), {0x32, 0x01, 0x00, 0x00});
    // The header is 10 bytes: reference at 4–5, parameter length at 6–7, data length at 8–9.
    put16(out, ref);
    put16(out, static_cast<std::uint32_t>(params));
    put16(out, static_cast<std::uint32_t>(data));
}

// The 12-byte address of an item in a read or write job (any-pointer syntax).
void put_item_address(Bytes& out, const S7Item& item) {
    // Twelve bytes in all: three fixed bytes, transport size, 16-bit count, 16-bit DB number, area
    // byte and a 3-byte bit address.
    out.insert(out.end(), {0x12, 0x0A, 0x10, transport_size(item.data_type)});
    // A Bit item always asks for one element, whatever its count, matching item_data_length's 1
    // byte.
    put16(out, item.data_type == S7DataType::Bit ? 1 : item.count);
    put16(out, item.db_number);
    out.push_back(area_byte(item.area));
    // The address counts bits from the start of the area, e.g. start 10, bit 3 gives 83, sent as
    // 00 00 53.
    const std::uint32_t bit_address = std::uint32_t{item.start} * 8 + item.bit;
    out.push_back(static_cast<std::uint8_t>(bit_address >> 16));
    out.push_back(static_cast<std::uint8_t>(bit_address >> 8));
    out.push_back(static_cast<std::uint8_t>(bit_address));
}

// The reply header checks shared by every job; gives the offset of the data section.
template <typename Fail>
Result<std::size_t, DriverError> check_reply(std::span<const std::uint8_t> pdu, const char* job,
                                             Fail fail_with) {
    // Bytes 0, 6–7 and 10–11 are read without a size check, so callers first make sure the reply
    // has at least 12 bytes.
    if (pdu[0] != 0x32) return unexpected(fail_with("Invalid S7 protocol ID: " + hex(pdu[0], 2)));
    // A nonzero error word fails the whole reply, e.g. 0x8104 on Setup Comm becomes "S7 Setup Comm
    // error: 0x8104".
    if (const auto error = get16(pdu, 10); error != 0)
        return unexpected(fail_with(std::string("S7 ") + job + " error: " + hex(error, 4)));
    // The data section starts after the fixed reply header and the parameter block whose length
    // sits in bytes 6–7.
    return kReplyHeader + get16(pdu, 6);
}

// The data bytes a reply item announces: transport sizes 0x03 (bit), 0x04 (byte, word, double
// word) and 0x05 (integer) count their length in bits, the others in bytes.
std::size_t announced_bytes(std::uint8_t transport, std::uint16_t length) {
    // Bit lengths round up to whole bytes, e.g. transport 0x04 with length 16 gives 2 bytes, and a
    // bit with length 1 gives 1 byte.
    if (transport == 0x03 || transport == 0x04 || transport == 0x05)
        return (std::size_t{length} + 7) / 8;
    // For example 0x07, which data_item uses for reals, with length 4 means 4 bytes.
    return length;
}

// Decodes one reply item by the type that was asked for; whole reports whether the data held
// enough bytes, and a zero value is returned when it did not.
S7Value decode_item(const S7Item& item, std::span<const std::uint8_t> data, bool& whole) {
    // need both tests the size and records the answer in whole, so each branch reports it by using
    // it.
    auto need = [&](std::size_t n) {
        whole = data.size() >= n;
        return whole;
    };
    switch (item.data_type) {
        case S7DataType::Bit:
            // The device sends the addressed bit alone, as 00 or 01.
            return S7Value::bit(need(1) && data[0] != 0);
        case S7DataType::Byte:
            return S7Value::byte(need(1) ? data[0] : 0);
        case S7DataType::Word:
            return S7Value::word(need(2) ? get16(data, 0) : 0);
        case S7DataType::DWord:
            return S7Value::dword(need(4) ? get32(data, 0) : 0);
        case S7DataType::Real:
            return S7Value::real(need(4) ? std::bit_cast<float>(get32(data, 0)) : 0.0f);
        case S7DataType::String: {
            // Strings never fail the size check: short or inconsistent data turns into an empty
            // string instead of an error.
            whole = true;
            // Byte 1 is the current length and the text starts at byte 2, e.g. 0A 02 61 62 decodes
            // to "ab"; byte 0 is not read.
            if (data.size() < 2 || std::size_t{data[1]} + 2 > data.size())
                return S7Value::string({});
            std::string_view text(reinterpret_cast<const char*>(data.data()) + 2, data[1]);
            return S7Value::string(utf8_lossy(text));
        }
    }
    // Reached only for a data_type outside the enum; whole = false makes the caller report the
    // data as too short.
    whole = false;
    return S7Value::byte(0);
}

// Transport size and length field of a Write Var data item, and the value's bytes.
struct DataItem {
    // 0x04 means the length field counts bits and is filled in from the byte count at the end of
    // data_item.
    std::uint8_t transport = 0x04;
    std::uint16_t length = 0;
    Bytes bytes;
};

// Encodes by the alternative the value holds, not by item.data_type; e.g. a word 0x1234 becomes
// bytes 12 34, transport 0x04, length 16.
DataItem data_item(const S7Item& item, const S7Value& value) {
    DataItem d;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                // A bit travels as one 00 or 01 byte with a length of 1 bit.
                d.transport = 0x03;
                d.bytes = {static_cast<std::uint8_t>(v ? 1 : 0)};
                d.length = 1;
            } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                d.bytes = {v};
            } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                put16(d.bytes, v);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                put16(d.bytes, v >> 16);
                put16(d.bytes, v);
            } else if constexpr (std::is_same_v<T, float>) {
                const auto bits = std::bit_cast<std::uint32_t>(v);
                put16(d.bytes, bits >> 16);
                put16(d.bytes, bits);
                // Reals use transport 0x07 with a length in bytes (4), which announced_bytes also
                // counts in bytes.
                d.transport = 0x07;
                d.length = 4;
            } else {
                // A string sends item.count as its capacity, then its actual length, then its
                // bytes, e.g. count 10 and "ab" give 0A 02 61 62 with length 32.
                d.bytes.push_back(static_cast<std::uint8_t>(item.count));
                d.bytes.push_back(static_cast<std::uint8_t>(v.size()));
                d.bytes.insert(d.bytes.end(), v.begin(), v.end());
            }
        },
        value.v);
    // Only the 0x04 items get their length here; the bit and real branches set theirs above.
    if (d.transport == 0x04) d.length = static_cast<std::uint16_t>(d.bytes.size() * 8);
    return d;
}

}  // namespace

std::uint8_t area_byte(S7Area area) {
    switch (area) {
        case S7Area::DataBlock:
            return 0x84;
        case S7Area::Inputs:
            return 0x81;
        case S7Area::Outputs:
            return 0x82;
        case S7Area::Flags:
            return 0x83;
        case S7Area::Timers:
            return 0x1D;
        case S7Area::Counters:
            return 0x1C;
    }
    // Fallback for a value outside the enum.
    return 0x83;
}

// These codes go into request item addresses; replies and Write Var data use the other code set
// seen in announced_bytes and data_item.
std::uint8_t transport_size(S7DataType type) {
    switch (type) {
        case S7DataType::Bit:
            return 0x01;
        case S7DataType::Byte:
        case S7DataType::String:
            return 0x02;
        case S7DataType::Word:
            return 0x04;
        case S7DataType::DWord:
            return 0x06;
        case S7DataType::Real:
            return 0x08;
    }
    // Fallback for a value outside the enum.
    return 0x02;
}

// Data bytes one item occupies in a reply, without padding, e.g. a Word with count 3 gives 6 and a
// Bit gives 1 whatever its count.
std::size_t item_data_length(const S7Item& item) {
    switch (item.data_type) {
        case S7DataType::Bit:
            return 1;
        case S7DataType::Byte:
        case S7DataType::String:
            return item.count;
        case S7DataType::Word:
            return 2 * std::size_t{item.count};
        case S7DataType::DWord:
        case S7DataType::Real:
            return 4 * std::size_t{item.count};
    }
    return item.count;
}

// Tags each alternative with its kind, e.g. Word(258) or String("ab").
std::string debug_text(const S7Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return std::string("Bit(") + (v ? "true" : "false") + ")";
            else if constexpr (std::is_same_v<T, std::uint8_t>) return "Byte(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, std::uint16_t>) return "Word(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, std::uint32_t>) return "DWord(" + std::to_string(v) + ")";
            else if constexpr (std::is_same_v<T, float>) return "Real(" + std::to_string(v) + ")";
            else return "String(\"" + v + "\")";
        },
        value.v);
}

Bytes build_cotp_connect(std::uint8_t rack, std::uint8_t slot) {
    // Rack and slot pack into the called TSAP, e.g. rack 0, slot 1 gives 0x0101 and rack 1, slot 2
    // gives 0x0122.
    const auto tsap = static_cast<std::uint16_t>(0x0100 + 32 * rack + slot);
    // The frame is 22 bytes (17 here, 2 for the TSAP, 3 after it), matching the 0x16 length in the
    // fourth byte.
    Bytes f{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC1, 0x02, 0x01, 0x00,
            0xC2, 0x02};
    put16(f, tsap);
    f.insert(f.end(), {0xC0, 0x01, 0x0A});
    return f;
}

Result<Ok, DriverError> check_cotp_confirm(std::span<const std::uint8_t> cotp) {
    // The confirm must be at least 6 bytes with 0xD0 second; otherwise up to the first six bytes
    // are shown, e.g. a lone D0 gives "[D0]".
    if (cotp.size() >= 6 && cotp[1] == 0xD0) return Ok{};
    std::string shown = "[";
    for (std::size_t i = 0; i < cotp.size() && i < 6; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", cotp[i]);
        shown += (i ? ", " : "") + std::string(buf);
    }
    return unexpected(DriverError::connection_failed("Expected COTP CC, got: " + shown + "]"));
}

Bytes build_setup_comm_request(PduCounter& counter) {
    Bytes pdu;
    pdu.reserve(18);
    // 8 parameter bytes and no data make the 18 bytes reserved above.
    put_job_header(pdu, counter, 8, 0);
    pdu.insert(pdu.end(), {0xF0, 0x00, 0x03, 0xC0, 0x03, 0xC0, 0x01, 0xE0});
    return pdu;
}

Bytes build_read_var_request(PduCounter& counter, std::span<const S7Item> items) {
    // The same sum goes into the header's data length and the 16-bit length field below.
    std::uint16_t reserved = 0;  // summed in 16 bits
    for (const auto& item : items)
        reserved = static_cast<std::uint16_t>(reserved + item_data_length(item));
    Bytes pdu;
    pdu.reserve(read_request_size(items));
    // Parameters are function and count plus 12 bytes per address; data is the 4-byte item header
    // plus the reserved bytes.
    put_job_header(pdu, counter, 2 + 12 * items.size(), 4 + std::size_t{reserved});
    pdu.push_back(0x04);
    pdu.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& item : items) put_item_address(pdu, item);
    // The request carries a zero-filled data block sized to the expected reply data, e.g. one Word
    // adds 00 FF 00 02 00 00.
    pdu.insert(pdu.end(), {0x00, 0xFF});
    put16(pdu, reserved);
    pdu.insert(pdu.end(), reserved, 0x00);
    return pdu;
}

Bytes build_write_var_request(PduCounter& counter, const S7Item& item, const S7Value& value) {
    const DataItem d = data_item(item, value);
    Bytes pdu;
    pdu.reserve(28 + d.bytes.size());
    // 14 parameter bytes: function, item count and one 12-byte address.
    put_job_header(pdu, counter, 14, 4 + d.bytes.size());
    pdu.push_back(0x05);
    pdu.push_back(0x01);
    put_item_address(pdu, item);
    // Data item header: a zero byte, transport, 16-bit length, then the value bytes, which
    // together give the 4 + size data length above.
    pdu.push_back(0x00);
    pdu.push_back(d.transport);
    put16(pdu, d.length);
    pdu.insert(pdu.end(), d.bytes.begin(), d.bytes.end());
    return pdu;
}

// The length counts the 4-byte TPKT header and the 3-byte COTP data header too, e.g. an 18-byte
// PDU gives 25, written 00 19.
Bytes tpkt_frame(std::span<const std::uint8_t> pdu) {
    Bytes f;
    f.reserve(pdu.size() + 7);
    f.insert(f.end(), {0x03, 0x00});
    put16(f, static_cast<std::uint32_t>(pdu.size() + 7));
    f.insert(f.end(), {0x02, 0xF0, 0x80});
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

// Reads the reference where put_job_header writes it; a PDU under 6 bytes gives nullopt.
std::optional<std::uint16_t> pdu_reference(std::span<const std::uint8_t> pdu) {
    if (pdu.size() < 6) return std::nullopt;
    return get16(pdu, 4);
}

Result<std::uint16_t, DriverError> parse_setup_comm_response(std::span<const std::uint8_t> pdu) {
    // Replies of 16 bytes or fewer stop here, before check_reply reads the header.
    if (pdu.size() <= 16)
        return unexpected(DriverError::connection_failed(
            "Setup Comm response too short: " + std::to_string(pdu.size()) + " bytes"));
    auto checked = check_reply(pdu, "Setup Comm", DriverError::connection_failed);
    if (!checked) return unexpected(std::move(checked.error()));
    // The negotiated size sits at bytes 18–19; missing or zero gives 480 and larger values are
    // capped, e.g. 00 F0 gives 240 and 0x1000 gives 960.
    if (pdu.size() < 20) return std::uint16_t{480};
    const std::uint16_t size = get16(pdu, 18);
    if (size == 0) return std::uint16_t{480};
    return std::min<std::uint16_t>(size, 960);
}

Result<std::vector<S7Value>, DriverError> parse_read_var_response(
    std::span<const std::uint8_t> pdu, std::span<const S7Item> items, std::size_t first_item) {
    if (pdu.size() <= 16) return unexpected(DriverError::read_failed("S7 Read Var response too short"));
    auto checked = check_reply(pdu, "Read Var", DriverError::read_failed);
    if (!checked) return unexpected(std::move(checked.error()));
    const auto too_short = [] {
        return unexpected(DriverError::read_failed("S7 Read Var response data area too short"));
    };
    std::size_t d = *checked;
    // No room for even one item header byte.
    if (pdu.size() <= d) return too_short();

    std::vector<S7Value> values;
    values.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // d may stand one past the end after a fill byte the reply did not carry.
        if (d > pdu.size() || pdu.size() - d < 4) return too_short();
        // Each item is a return code, a transport size, a 16-bit length and its data; only 0xFF
        // counts as success.
        const std::uint8_t code = pdu[d];
        if (code != 0xFF)
            return unexpected(DriverError::read_failed(
                "S7 Read Var item " + std::to_string(first_item + i) + " error: " + hex(code, 2)));
        const std::size_t length = announced_bytes(pdu[d + 1], get16(pdu, d + 2));
        // The announced data must fit in what follows the 4-byte item header.
        if (pdu.size() - d - 4 < length) return too_short();
        bool whole = false;
        values.push_back(decode_item(items[i], pdu.subspan(d + 4, length), whole));
        // whole is false when fewer bytes were announced than the type needs, e.g. a Word item
        // announced as 8 bits.
        if (!whole) return too_short();
        d += 4 + length;
        // Every item but the last is padded to an even length.
        if (length % 2 == 1 && i + 1 < items.size()) ++d;
    }
    return values;
}

Result<Ok, DriverError> parse_write_var_response(std::span<const std::uint8_t> pdu) {
    // check_reply needs at least 12 bytes.
    if (pdu.size() <= 11) return unexpected(DriverError::write_failed("S7 Write Var response too short"));
    auto checked = check_reply(pdu, "Write Var", DriverError::write_failed);
    if (!checked) return unexpected(std::move(checked.error()));
    // The item return code is the first byte of the data section.
    if (*checked >= pdu.size())
        return unexpected(DriverError::write_failed("S7 Write Var response too short"));
    if (const std::uint8_t code = pdu[*checked]; code != 0xFF)
        return unexpected(DriverError::write_failed("S7 Write Var item error: " + hex(code, 2)));
    return Ok{};
}

std::size_t read_request_size(std::span<const S7Item> items) {
    std::size_t reserved = 0;
    for (const auto& item : items) reserved += item_data_length(item);
    // Mirrors the layout build_read_var_request writes: header, function and count, 12 bytes per
    // address, the 4-byte data header and the reserved bytes.
    return kJobHeader + 2 + 12 * items.size() + 4 + reserved;
}

std::size_t read_reply_size(std::span<const S7Item> items) {
    // Reply header plus function and item count, then each item as parse_read_var_response walks
    // it, e.g. two one-byte items add 2 + (4 + 1 + 1) + (4 + 1) = 13 bytes.
    std::size_t size = kReplyHeader + 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t length = item_data_length(items[i]);
        size += 4 + length + (length % 2 == 1 && i + 1 < items.size() ? 1 : 0);
    }
    return size;
}

// Greedy split into consecutive runs; the returned run lengths sum to items.size(), and an empty
// list gives no runs.
std::vector<std::size_t> plan_read_batches(std::span<const S7Item> items, std::uint16_t pdu_size) {
    std::vector<std::size_t> runs;
    std::size_t i = 0;
    while (i < items.size()) {
        std::size_t n = 1;  // a run always takes its first item, even one too large to fit
        // A run grows only while adding the next item keeps both request and reply within pdu_size
        // and the count under kMaxReadItems.
        while (i + n < items.size() && n < kMaxReadItems) {
            auto next = items.subspan(i, n + 1);
            if (read_request_size(next) > pdu_size || read_reply_size(next) > pdu_size) break;
            ++n;
        }
        runs.push_back(n);
        i += n;
    }
    return runs;
}

}  // namespace brannox::s7
