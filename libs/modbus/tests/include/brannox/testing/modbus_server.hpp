/*
 * Runs a Modbus test server as a child process for the lifetime of a PymodbusServer object. The
 * constructor picks a free loopback port and forks; the child silences stdout and stderr and execs
 * python3 with the script and the port, while the parent polls the port until it accepts a
 * connection. The destructor sends SIGTERM and reaps the child, so tests check ready() before they
 * use port().
 */
#pragma once
// Starts the pymodbus test server (tests/modbus_server.py, Debian's python3-pymodbus) on a free
// port of 127.0.0.1 and stops it again.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "brannox/testing/loopback.hpp"

#ifndef BRANNOX_MODBUS_SERVER_SCRIPT
#error "BRANNOX_MODBUS_SERVER_SCRIPT must name tests/modbus_server.py"
#endif

namespace brannox::testing {

class PymodbusServer {
  public:
    // port_ is chosen before the fork so that parent and child use the same number.
    PymodbusServer() : port_(free_port()) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::string port = std::to_string(port_);
            // Debian's modules are visible only to Debian's interpreter.
            ::execl("/usr/bin/python3", "python3", BRANNOX_MODBUS_SERVER_SCRIPT, port.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // ready_ stays false when the child exits early or the port never answers.
        ready_ = wait_until_listening();
    }
    ~PymodbusServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would let two objects signal and reap the same child.
    PymodbusServer(const PymodbusServer&) = delete;
    PymodbusServer& operator=(const PymodbusServer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

  private:
    bool wait_until_listening() {
        // Up to 200 tries 50 ms apart, about ten seconds in all.
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return true;
            int status = 0;
            // A child that has already exited, for example with status 127 after a failed exec,
            // ends the wait at once. pid_ becomes -1 so the destructor neither signals nor waits
            // on it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace brannox::testing
