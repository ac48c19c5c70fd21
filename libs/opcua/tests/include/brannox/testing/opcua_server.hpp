#pragma once
// Starts the node-opcua test server (tests/peers/opcua_server.js, from the npm peers in
// tools/test-peers) on a free port of 127.0.0.1 with its PKI in a folder of its own, waits for
// its "ready PORT" line and stops it again. Also runs node-opcua's own client to read nodes back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
    explicit NodeOpcuaServer(std::string variant = "none") : port_(free_port()) {
        char folder[] = "/tmp/brannox-opcua-test-XXXXXX";
        if (::mkdtemp(folder)) pki_ = folder;
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::close(out[0]);
            ::setenv("NODE_PATH", BRANNOX_NODE_MODULES, 1);
            const std::string script = std::string(BRANNOX_OPCUA_PEERS) + "/opcua_server.js";
            const std::string port = std::to_string(port_);
            ::execlp("node", "node", script.c_str(), port.c_str(), pki_.c_str(), variant.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ready_ = wait_ready(out[0]);
        ::close(out[0]);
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

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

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
    std::uint16_t port() const { return port_; }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  private:
    bool wait_ready(int fd) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
            if (seen.find("ready " + std::to_string(port_)) != std::string::npos) return true;
        }
        return false;
    }

    std::uint16_t port_;
    std::string pki_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace brannox::testing
