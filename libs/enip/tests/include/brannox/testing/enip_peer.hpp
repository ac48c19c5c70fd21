#pragma once
// Frame helpers for scripted EtherNet/IP peers: read one encapsulated request, answer it.

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "brannox/testing/loopback.hpp"

namespace brannox::testing {

using Bytes = std::vector<std::uint8_t>;

struct EncapRequest {
    std::uint16_t command = 0;
    std::uint32_t session = 0;
    Bytes context;  // 8 bytes
    Bytes header;   // the 24 bytes as received
    Bytes body;
    // The CIP request of a SendRRData body (the unconnected data item).
    Bytes cip() const {
        if (body.size() < 16) return {};
        return Bytes(body.begin() + 16, body.end());
    }
};

inline std::optional<EncapRequest> read_encap(int fd, int ms = 10000) {
    auto h = read_bytes(fd, 24, ms);
    if (h.empty()) return std::nullopt;
    EncapRequest r;
    r.header = h;
    r.command = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
    const std::size_t length = h[2] | (h[3] << 8);
    std::memcpy(&r.session, h.data() + 4, 4);
    r.context.assign(h.begin() + 12, h.begin() + 20);
    if (length) {
        r.body = read_bytes(fd, length, ms);
        if (r.body.size() != length) return std::nullopt;
    }
    return r;
}

inline void put16le(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A reply header with this command, session, status and context, then `body`.
inline Bytes encap_reply(std::uint16_t command, std::uint32_t session, std::uint32_t status,
                         const Bytes& context, const Bytes& body) {
    Bytes f;
    put16le(f, command);
    put16le(f, static_cast<std::uint32_t>(body.size()));
    put16le(f, session);
    put16le(f, session >> 16);
    put16le(f, status);
    put16le(f, status >> 16);
    f.insert(f.end(), context.begin(), context.end());
    f.insert(f.end(), 4, 0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A SendRRData reply body carrying `cip` as the unconnected data item.
inline Bytes rr_body(const Bytes& cip) {
    Bytes b(6, 0);
    put16le(b, 2);
    put16le(b, 0);
    put16le(b, 0);
    put16le(b, 0xB2);
    put16le(b, static_cast<std::uint32_t>(cip.size()));
    b.insert(b.end(), cip.begin(), cip.end());
    return b;
}

// Answers RegisterSession with `session`; false when none came.
inline bool accept_enip(int fd, std::uint32_t session = 0x1234) {
    auto r = read_encap(fd);
    if (!r || r->command != 0x65) return false;
    write_bytes(fd, encap_reply(0x65, session, 0, r->context, r->body));
    return true;
}

// Answers a SendRRData request with the CIP reply `cip`.
inline void reply_rr(int fd, const EncapRequest& rq, const Bytes& cip, std::uint32_t status = 0) {
    write_bytes(fd, encap_reply(0x6F, rq.session, status, rq.context, rr_body(cip)));
}

}  // namespace brannox::testing
