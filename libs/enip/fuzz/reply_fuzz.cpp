// libFuzzer target: any byte string is taken as the body of a SendRRData reply; the CIP reply
// inside it goes through the Read Tag and Write Tag reply checks. Beyond "no crash, no read
// outside the buffer" it checks that the CIP reply lies inside the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brannox/enip/cip.hpp"

namespace enip = brannox::enip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> body(data, size);
    auto cip = enip::parse_send_rr_data_body(body);
    if (!cip) return 0;
    if (cip->size() + 16 > size) std::abort();
    (void)enip::parse_read_tag_response(*cip);
    (void)enip::parse_write_tag_response(*cip);
    if (!cip->empty()) (void)enip::decode_cip_value((*cip)[0], std::span(*cip).subspan(1));
    return 0;
}
