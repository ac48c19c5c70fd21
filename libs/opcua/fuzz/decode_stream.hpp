#pragma once
// What the client does with a server's byte stream, without a socket: the chunk reader cuts it
// into chunks, every secure chunk goes through the reply assembly, and each whole reply is
// decoded as every reply the client knows. Shared by the fuzz target and the corpus test.

#include <cstdint>
#include <span>

#include "brannox/opcua/messages.hpp"
#include "brannox/opcua/transport.hpp"

namespace brannox::opcua::fuzzing {

struct StreamReport {
    int chunks = 0;
    int replies = 0;      // whole replies assembled
    int decoded = 0;      // replies that decoded as the type they name
    bool failed = false;  // the stream broke the rules: the channel would close here
};

inline StreamReport decode_server_stream(std::span<const std::uint8_t> data,
                                         std::uint32_t receive_buffer = 65535) {
    StreamReport report;
    TransportLimits limits;
    limits.receive_buffer_size = receive_buffer;
    ChunkReader reader(receive_buffer);
    ReplyAssembler assembler(limits.max_message_size, limits.max_chunk_count());
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min(reader.wanted(), data.size() - pos);
        auto appended = reader.append(data.subspan(pos, n));
        pos += n;
        if (!appended) {
            report.failed = true;
            return report;
        }
        if (!*appended) continue;
        const Chunk& chunk = **appended;
        ++report.chunks;
        const auto after_header = std::span<const std::uint8_t>(chunk.bytes).subspan(8);
        if (chunk.type_text() == "ACK") continue;
        if (chunk.type_text() == "ERR") {
            (void)parse_error_body(after_header);
            continue;
        }
        auto secure = parse_secure_chunk(chunk);
        if (!secure) {
            report.failed = true;
            return report;
        }
        auto body = assembler.add(*secure);
        if (!body) {
            if (secure->chunk_type == 'A') continue;  // ends that reply only
            report.failed = true;
            return report;
        }
        if (!*body) continue;
        ++report.replies;
        const std::span<const std::uint8_t> whole(**body);
        // A reply decodes as the one type it names; every other decoder must refuse it cleanly.
        int accepted = 0;
        auto judge = [&](const auto& result) {
            if (result.ok() || result.error().code != status::BadDecodingError) ++accepted;
        };
        judge(decode_open_secure_channel(whole));
        judge(decode_get_endpoints(whole));
        judge(decode_create_session(whole));
        judge(decode_activate_session(whole));
        judge(decode_read(whole));
        judge(decode_write(whole));
        judge(decode_close_session(whole));
        if (accepted >= 1) ++report.decoded;
    }
    return report;
}

}  // namespace brannox::opcua::fuzzing
