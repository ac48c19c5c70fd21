#pragma once
// Test peers on 127.0.0.1: a listening socket on a free port, and a scripted peer that runs a
// function on one accepted connection in a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brannox::testing {

// 127.0.0.1 at `port`.
inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

class Listener {
  public:
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback_address(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, backlog) != 0)
            throw std::runtime_error("listener set-up failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int fd() const { return fd_; }
    // Waits up to `ms` for a connection; -1 when none came.
    int accept(int ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A free port on 127.0.0.1 for a server started by a test in another process (closed again at
// once). It is drawn below the kernel's ephemeral range: a port the kernel hands out for port 0
// is just as likely the local end of another test's outgoing connection a moment later, and the
// server would then fail to bind it. Tests running side by side draw at random, so two rarely
// meet; a port that cannot be bound now is passed over.
inline std::uint16_t free_port() {
    unsigned low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned lo = 0, hi = 0;
        if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0) low = lo;
        std::fclose(f);
    }
    constexpr unsigned first = 10000;
    if (low > first + 1000) {
        std::random_device seed;
        std::mt19937 pick(seed() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<unsigned> in_range(first, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(in_range(pick));
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback_address(port);
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (bound) return port;
        }
    }
    Listener l;
    return l.port();
}

// Reads exactly n bytes; an empty vector when the peer closed or `ms` passed.
inline std::vector<std::uint8_t> read_bytes(int fd, std::size_t n, int ms = 10000) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return {};
        got += static_cast<std::size_t>(r);
    }
    return out;
}

inline void write_bytes(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<std::size_t>(r);
    }
}

// Accepts one connection and runs `script` on it in a thread; the connection is closed when the
// script returns. The destructor waits for the script.
class ScriptedPeer {
  public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedPeer(Script script) {
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = listener_.accept();
            if (fd < 0) return;
            script(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            done_ = true;
        });
    }
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
    }
    std::string address() const { return listener_.address(); }
    std::uint16_t port() const { return listener_.port(); }
    bool done() const { return done_; }

  private:
    Listener listener_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace brannox::testing
