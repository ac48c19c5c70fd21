#pragma once
// node-snap7's S7Server (tests/snap7_server.js) on a free port of 127.0.0.1: a real S7 PLC to
// read from and write to, which shows its areas on request.

#include <string>

#include "brannox/testing/loopback.hpp"
#include "brannox/testing/peer_process.hpp"

#ifndef BRANNOX_SNAP7_SERVER_SCRIPT
#error "BRANNOX_SNAP7_SERVER_SCRIPT must name tests/snap7_server.js"
#endif
#ifndef BRANNOX_TEST_PEERS_MODULES
#error "BRANNOX_TEST_PEERS_MODULES must name tools/test-peers/node_modules"
#endif

namespace brannox::testing {

class Snap7Server {
  public:
    // `pdu_size` 0 keeps the server's own PDU size.
    explicit Snap7Server(int pdu_size = 0)
        : process_({"node", BRANNOX_SNAP7_SERVER_SCRIPT, std::to_string(free_port()),
                    std::to_string(pdu_size)},
                   {std::string("NODE_PATH=") + BRANNOX_TEST_PEERS_MODULES}) {}

    bool ready() const { return process_.ready(); }
    std::uint16_t port() const { return process_.port(); }
    // The bytes of an area ("PE", "PA", "MK", "DB1") as lower-case hexadecimal.
    std::string area(const std::string& name) { return process_.ask("area " + name); }
    // Byte `at` of an area.
    int byte(const std::string& name, std::size_t at) {
        std::string hex = area(name);
        if (hex.size() < 2 * at + 2) return -1;
        return std::stoi(hex.substr(2 * at, 2), nullptr, 16);
    }

  private:
    PeerProcess process_;
};

}  // namespace brannox::testing
