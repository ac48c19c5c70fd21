#pragma once
// The scripted EtherNet/IP tag server (tests/tag_server.py) on a free port of 127.0.0.1, and
// st-ethernet-ip (tests/st_client.js) as an independent client of it.

#include <cstdio>
#include <string>
#include <vector>

#include "brannox/testing/peer_process.hpp"

#ifndef BRANNOX_TAG_SERVER_SCRIPT
#error "BRANNOX_TAG_SERVER_SCRIPT must name tests/tag_server.py"
#endif

namespace brannox::testing {

class TagServer {
  public:
    TagServer() : process_({"/usr/bin/python3", BRANNOX_TAG_SERVER_SCRIPT}) {}
    bool ready() const { return process_.ready(); }
    std::uint16_t port() const { return process_.port(); }
    // "c4 2a000000": the tag's type code and data, hexadecimal.
    std::string get(const std::string& tag) { return process_.ask("get " + tag); }
    // How often the tag was read or written.
    int asked(const std::string& tag) { return std::stoi(process_.ask("asked " + tag)); }

  private:
    PeerProcess process_;
};

// Runs st-ethernet-ip with the operations ("read:M7", "write:M20:5") against the server at
// `port`; gives its output lines.
inline std::vector<std::string> st_ethernet_ip(std::uint16_t port, const std::vector<std::string>& ops) {
    std::string command = std::string("NODE_PATH='") + BRANNOX_TEST_PEERS_MODULES + "' node '" +
                          BRANNOX_ST_CLIENT_SCRIPT + "' " + std::to_string(port);
    for (const auto& op : ops) command += " '" + op + "'";
    std::vector<std::string> lines;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) {
        std::string l = buf;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        lines.push_back(l);
    }
    ::pclose(out);
    return lines;
}

}  // namespace brannox::testing
