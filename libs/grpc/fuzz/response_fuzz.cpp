// libFuzzer target: any byte string goes through one of the response decoders (the first byte
// picks RuntimeState, DeployResponse or ForceResponse). Beyond "no crash, no read outside the
// buffer, no allocation beyond the bytes present" it checks that a failure always carries the
// decoder's prefix and that decoding is deterministic.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brannox/grpc/messages.hpp"

namespace rpc = brannox::rpc;

namespace {
template <typename R>
void check(const R& a, const R& b) {
    if (a.ok() != b.ok()) std::abort();
    if (!a.ok()) {
        if (a.error().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
        if (a.error() != b.error()) std::abort();
    } else if (!(*a == *b)) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check(rpc::decode_runtime_state(in), rpc::decode_runtime_state(in));
            break;
        case 1:
            check(rpc::decode_deploy_response(in), rpc::decode_deploy_response(in));
            break;
        default:
            check(rpc::decode_force_response(in), rpc::decode_force_response(in));
            break;
    }
    return 0;
}
