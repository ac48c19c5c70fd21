// libFuzzer target: any byte string as what a server sends, through the chunk reader, the reply
// assembly and every reply decoder, with the usual receive buffer and with the smallest one.
// Beyond "no crash, no hang, no sanitizer report" it checks that no reply is counted twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decode_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (std::uint32_t buffer : {65535u, 8192u}) {
        const auto report = brannox::opcua::fuzzing::decode_server_stream(bytes, buffer);
        if (report.decoded > report.replies || report.replies > report.chunks) std::abort();
    }
    return 0;
}
