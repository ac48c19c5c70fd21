/*
 * Parses and builds Modbus/TCP frames for scripted test peers working on a socket descriptor.
 * read_request reads the seven-byte MBAP header, uses its length field to read the rest of the
 * frame, and splits the frame into an MbapRequest. The reply helpers copy that request's
 * transaction id and unit into a frame built by mbap_frame and write it back, so a peer reads one
 * request and answers it with one reply call.
 */
#pragma once
// Frame helpers for scripted Modbus/TCP peers: read one request, answer it.

#include <cstdint>
#include <optional>
#include <vector>

#include "brannox/testing/loopback.hpp"

namespace brannox::testing {

struct MbapRequest {
    std::uint16_t tid = 0;
    std::uint16_t protocol = 0;
    std::uint8_t unit = 0;
    std::uint8_t fc = 0;
    std::vector<std::uint8_t> data;  // PDU after the function code

    // Reads a big-endian word at byte offset `at`; at+1 must lie inside data. In a read request,
    // word(0) is the start address and word(2) the count.
    std::uint16_t word(std::size_t at) const {
        return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
    }
};

inline std::optional<MbapRequest> read_request(int fd, int ms = 10000) {
    auto h = read_bytes(fd, 7, ms);
    if (h.empty()) return std::nullopt;
    // The MBAP length counts the unit byte plus the PDU, and the unit was already read with the
    // header, hence len - 1. A length of 6 leaves 5 bytes: the function code and four data bytes.
    std::size_t len = static_cast<std::size_t>((h[4] << 8) | h[5]);
    auto body = read_bytes(fd, len - 1, ms);
    if (body.empty()) return std::nullopt;
    MbapRequest r;
    r.tid = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
    r.protocol = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    r.unit = h[6];
    r.fc = body[0];
    r.data.assign(body.begin() + 1, body.end());
    return r;
}

inline std::vector<std::uint8_t> mbap_frame(std::uint16_t tid, std::uint8_t unit, std::uint8_t fc,
                                            const std::vector<std::uint8_t>& data,
                                            std::uint16_t protocol = 0) {
    std::vector<std::uint8_t> f;
    // The length covers the unit and function code (2) plus the data, so three data bytes give 5.
    auto len = static_cast<std::uint16_t>(data.size() + 2);
    for (std::uint16_t v : {tid, protocol, len}) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v));
    }
    f.push_back(unit);
    f.push_back(fc);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Reply to a register read with these words.
inline void reply_registers(int fd, const MbapRequest& rq,
                            const std::vector<std::uint16_t>& words) {
    // The first data byte is the byte count, twice the number of words. Two words give 4, followed
    // by four bytes, each word high byte first.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(words.size() * 2)};
    for (auto w : words) {
        d.push_back(static_cast<std::uint8_t>(w >> 8));
        d.push_back(static_cast<std::uint8_t>(w));
    }
    write_bytes(fd, mbap_frame(rq.tid, rq.unit, rq.fc, d));
}

inline void reply_exception(int fd, const MbapRequest& rq, std::uint8_t code) {
    // An exception reply sets the high bit of the function code, so 3 becomes 0x83, and carries
    // the code as its only data byte.
    write_bytes(fd, mbap_frame(rq.tid, rq.unit, static_cast<std::uint8_t>(rq.fc | 0x80), {code}));
}

// Echo of a write request (functions 5, 6, 15, 16 all answer the first four data bytes).
inline void reply_write_echo(int fd, const MbapRequest& rq) {
    // rq.data must hold at least four bytes; the reply keeps the request's function code
    // unchanged.
    std::vector<std::uint8_t> d(rq.data.begin(), rq.data.begin() + 4);
    write_bytes(fd, mbap_frame(rq.tid, rq.unit, rq.fc, d));
}

}  // namespace brannox::testing
