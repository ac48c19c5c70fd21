#pragma once
// Starts the node-opcua test server (tests/peers/opcua_server.js, from the npm peers in
// tools/test-peers) on 127.0.0.1 with its PKI in a folder of its own, waits for its "ready PORT"
// line and stops it again. Also runs node-opcua's own client to read nodes back.
// - The server binds a port the system chooses: a free port picked here and bound only after
//   the server's start-up of some seconds could be taken by another program in between.
// - Its output goes to a log file in its folder for as long as it runs: node-opcua logs to
//   stdout at any time (its first RSA check, a refused channel, a session for a URL that names
//   none of its endpoints), and a server whose stdout is a pipe nobody reads any more dies of
//   EPIPE.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "brannox/testing/logged_process.hpp"
#include "brannox/testing/loopback.hpp"

#ifndef BRANNOX_OPCUA_PEERS
#error "BRANNOX_OPCUA_PEERS must name libs/opcua/tests/peers"
#endif
#ifndef BRANNOX_NODE_MODULES
#error "BRANNOX_NODE_MODULES must name tools/test-peers/node_modules"
#endif

namespace brannox::testing {

inline bool node_opcua_installed() {
    return std::filesystem::exists(std::filesystem::path(BRANNOX_NODE_MODULES) / "node-opcua");
}

class NodeOpcuaServer {
  public:
    // `variant`: "none", "signed", "all" or "nohost" (see opcua_server.js).
    explicit NodeOpcuaServer(std::string variant = "none") {
        char folder[] = "/tmp/brannox-opcua-test-XXXXXX";
        if (!::mkdtemp(folder)) return;
        pki_ = folder;
        process_.start(
            {"env", "NODE_PATH=" + std::string(BRANNOX_NODE_MODULES), "node",
             std::string(BRANNOX_OPCUA_PEERS) + "/opcua_server.js", "0", pki_, std::move(variant)},
            log_path());
        const std::regex ready_line("(^|\n)ready ([0-9]+)\n");
        ready_ = wait_for_file(log_path(), std::chrono::seconds(60), &process_,
                               [&](const std::string& log) {
                                   std::smatch m;
                                   if (!std::regex_search(log, m, ready_line)) return false;
                                   port_ = static_cast<std::uint16_t>(std::stoul(m[2].str()));
                                   return true;
                               });
    }
    ~NodeOpcuaServer() {
        stop();
        if (!pki_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(pki_, ignored);
        }
    }
    NodeOpcuaServer(const NodeOpcuaServer&) = delete;
    NodeOpcuaServer& operator=(const NodeOpcuaServer&) = delete;

    void stop() { process_.stop(); }

    // node-opcua's own client reads `nodes`; one JSON line per node ({"dataType", "value"}).
    std::vector<std::string> read_back(const std::vector<std::string>& nodes) const {
        std::string command = "NODE_PATH='" + std::string(BRANNOX_NODE_MODULES) + "' node '" +
                              std::string(BRANNOX_OPCUA_PEERS) + "/opcua_readback.js' '" + pki_ +
                              "' '" + url() + "'";
        for (const auto& n : nodes) command += " '" + n + "'";
        command += " 2>/dev/null";
        std::vector<std::string> lines;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return lines;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.starts_with("{")) lines.push_back(line);  // node-opcua logs to stdout too
        }
        ::pclose(p);
        return lines;
    }

    bool ready() const { return ready_; }
    // False once the server has ended, by stop() or by itself.
    bool running() const { return process_.running(); }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    // All the server wrote so far, for the message of a failed check.
    std::string log() const { return pki_.empty() ? std::string() : read_file(log_path()); }

  private:
    std::string log_path() const { return pki_ + "/server.log"; }

    std::uint16_t port_ = 0;
    std::string pki_;
    Process process_;
    bool ready_ = false;
};

}  // namespace brannox::testing
