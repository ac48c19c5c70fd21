#pragma once
// Frame helpers for scripted S7 peers: read one TPKT frame, answer the connection request, the
// Setup Communication and Read Var or Write Var jobs.

#include <cstdint>
#include <optional>
#include <vector>

#include "brannox/testing/loopback.hpp"

namespace brannox::testing {

using Frame = std::vector<std::uint8_t>;

// The bytes after the TPKT header of one frame, or nothing when the peer closed or `ms` passed.
inline std::optional<Frame> read_tpkt(int fd, int ms = 10000) {
    auto h = read_bytes(fd, 4, ms);
    if (h.empty()) return std::nullopt;
    std::size_t len = static_cast<std::size_t>((h[2] << 8) | h[3]);
    if (len < 4) return std::nullopt;
    auto body = read_bytes(fd, len - 4, ms);
    if (body.size() != len - 4) return std::nullopt;
    return body;
}

// A TPKT frame around `body` (COTP part included).
inline Frame tpkt(const Frame& body, std::uint8_t version = 3) {
    Frame f{version, 0, static_cast<std::uint8_t>((body.size() + 4) >> 8),
            static_cast<std::uint8_t>(body.size() + 4)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A data frame carrying an S7 PDU.
inline Frame s7_frame(const Frame& pdu) {
    Frame body{0x02, 0xF0, 0x80};
    body.insert(body.end(), pdu.begin(), pdu.end());
    return tpkt(body);
}

// The S7 PDU of a data frame read with read_tpkt.
inline Frame pdu_of(const Frame& tpkt_body) { return Frame(tpkt_body.begin() + 3, tpkt_body.end()); }

inline std::uint16_t ref_of(const Frame& pdu) { return static_cast<std::uint16_t>((pdu[4] << 8) | pdu[5]); }

// A reply (ack data) PDU with this reference, error field, parameters and data.
inline Frame s7_reply(std::uint16_t ref, const Frame& params, const Frame& data,
                      std::uint16_t error = 0) {
    Frame p{0x32, 0x03, 0x00, 0x00, static_cast<std::uint8_t>(ref >> 8), static_cast<std::uint8_t>(ref),
            static_cast<std::uint8_t>(params.size() >> 8), static_cast<std::uint8_t>(params.size()),
            static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size()),
            static_cast<std::uint8_t>(error >> 8), static_cast<std::uint8_t>(error)};
    p.insert(p.end(), params.begin(), params.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

inline const Frame kConnectionConfirm{0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A};

// Answers the connection request and the Setup Communication with `pdu_size`; gives false when
// the client did not send them.
inline bool accept_s7(int fd, std::uint16_t pdu_size = 480) {
    if (!read_tpkt(fd)) return false;
    write_bytes(fd, tpkt(kConnectionConfirm));
    auto setup = read_tpkt(fd);
    if (!setup) return false;
    Frame params{0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, static_cast<std::uint8_t>(pdu_size >> 8),
                 static_cast<std::uint8_t>(pdu_size)};
    write_bytes(fd, s7_frame(s7_reply(ref_of(pdu_of(*setup)), params, {})));
    return true;
}

// Reads one job and gives its PDU.
inline std::optional<Frame> read_job(int fd, int ms = 10000) {
    auto f = read_tpkt(fd, ms);
    if (!f || f->size() < 3) return std::nullopt;
    return pdu_of(*f);
}

// A Read Var reply for `ref` with these data items (each already laid out, fill bytes included).
inline Frame read_var_reply(std::uint16_t ref, std::uint8_t items, const Frame& data) {
    return s7_frame(s7_reply(ref, {0x04, items}, data));
}

inline Frame write_var_reply(std::uint16_t ref, std::uint8_t code) {
    return s7_frame(s7_reply(ref, {0x05, 0x01}, {code}));
}

}  // namespace brannox::testing
