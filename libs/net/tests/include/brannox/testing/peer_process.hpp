#pragma once
// A test peer run as a child process with pipes on its standard input and output: it reports
// "listening PORT" on its first line, answers one line per command line, and stops when its
// input closes (the destructor closes it, then waits, then kills a peer that did not stop).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace brannox::testing {

class PeerProcess {
  public:
    // `argv[0]` is the program's path; `env` entries ("NAME=value") are added to the environment.
    PeerProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::close(in[1]);
            ::close(out[0]);
            for (auto& e : env) ::putenv(e.data());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        const std::string first = line(30000);
        if (first.rfind("listening ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(first.substr(10)));
    }
    ~PeerProcess() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (from_ >= 0) ::close(from_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

    // Sends one command line and gives the answer line (empty when none came in time).
    std::string ask(const std::string& command, int ms = 10000) {
        std::string l = command + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
        return line(ms);
    }

  private:
    std::string line(int ms) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

}  // namespace brannox::testing
