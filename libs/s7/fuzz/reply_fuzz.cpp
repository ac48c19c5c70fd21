// libFuzzer target: any byte string goes through one of the S7 reply checks. The first byte picks
// the check (Setup Communication, Read Var, Write Var, connection confirm); for Read Var the next
// byte gives the number of requested items and one byte per item its data type; the rest is the
// reply. Beyond "no crash, no read outside the buffer" it checks that a read either fails or
// gives exactly one value per item, each of the item's own kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brannox/s7/frames.hpp"

namespace s7 = brannox::s7;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> in(data, size);
    const std::uint8_t kind = in[0] % 4;
    in = in.subspan(1);
    switch (kind) {
        case 0: {
            auto r = s7::parse_setup_comm_response(in);
            if (r && (*r == 0 || *r > 960)) std::abort();
            break;
        }
        case 1: {
            if (in.empty()) return 0;
            const std::size_t n = in[0] % (s7::kMaxReadItems + 1);
            in = in.subspan(1);
            if (in.size() < n) return 0;
            std::vector<s7::S7Item> items(n);
            for (std::size_t i = 0; i < n; ++i) {
                items[i].data_type = static_cast<s7::S7DataType>(in[i] % 6);
                items[i].count = items[i].data_type == s7::S7DataType::String ? 8 : 1;
            }
            in = in.subspan(n);
            auto r = s7::parse_read_var_response(in, items);
            if (r) {
                if (r->size() != n) std::abort();
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t expected = static_cast<std::size_t>(items[i].data_type);
                    if ((*r)[i].v.index() != expected) std::abort();
                }
            }
            break;
        }
        case 2:
            (void)s7::parse_write_var_response(in);
            break;
        default:
            (void)s7::check_cotp_confirm(in);
            break;
    }
    return 0;
}
