// libFuzzer target: any byte string read as a DNS response, and fed to the browser's cache.
// Beyond "no crash, no read outside the buffer" it checks that every record kept is of a known
// type with names of at most 255 bytes, and that the cache never reports an instance without an
// address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brannox/net/dns.hpp"
#include "brannox/net/mdns.hpp"

namespace dns = brannox::net::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto m = dns::parse_message(in);
    if (m) {
        for (const auto& r : m->records) {
            if (r.type != dns::kA && r.type != dns::kAaaa && r.type != dns::kPtr &&
                r.type != dns::kSrv)
                std::abort();
            if (r.name.size() > 255 || r.target.size() > 255) std::abort();
        }
    }
    brannox::net::MdnsCache cache("_brannox-runtime._tcp.local.");
    for (const auto& s : cache.add_packet(in))
        if (s.addresses.empty()) std::abort();
    return 0;
}
