#pragma once
// MQTT peers for the tests, all on 127.0.0.1 and stopped by pid: mosquitto with a config of the
// test's own (plain, TLS, mutual TLS, password file), aedes as a second broker, a test CA with
// certificates made by the openssl tool, mosquitto_sub and mosquitto_pub as independent
// clients, and a TCP forwarder in front of a broker that can cut connections or go silent.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brannox/testing/logged_process.hpp"
#include "brannox/testing/loopback.hpp"

#ifndef BRANNOX_TEST_PEERS_DIR
#error "BRANNOX_TEST_PEERS_DIR must name tools/test-peers"
#endif
#ifndef BRANNOX_AEDES_SCRIPT
#error "BRANNOX_AEDES_SCRIPT must name tests/aedes_broker.mjs"
#endif

namespace brannox::testing {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed at the end. Readable by all:
// mosquitto started as root reads its files as the user mosquitto.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "brannox-mqtt-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0644);
}

inline bool accepts_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool wait_accepting(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (accepts_on(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A test CA with certificates made by the openssl tool: the broker's (IP:127.0.0.1 and
// DNS:localhost), one for another name only, a client certificate, and an unrelated CA.
class TestPki {
  public:
    TestPki() {
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=brannox-test-ca "
            "-keyout ca.key -out ca.crt");
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
            "-keyout other-ca.key -out other-ca.crt");
        issue("server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        issue("elsewhere", "/CN=elsewhere.example", "subjectAltName=DNS:elsewhere.example");
        issue("client", "/CN=brannox-client", "extendedKeyUsage=clientAuth");
        run("openssl pkey -in client.key -aes256 -passout pass:secret -out client-encrypted.key");
        for (const auto& e : fs::directory_iterator(dir_.path())) ::chmod(e.path().c_str(), 0644);
    }
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string pem(const std::string& name) const { return read_file(path(name)); }

  private:
    void run(const std::string& command) const {
        const std::string line =
            "cd '" + dir_.path().string() + "' && " + command + " >/dev/null 2>&1 </dev/null";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void issue(const std::string& name, const std::string& subject, const std::string& ext) {
        write_file(dir_.file(name + ".ext"), ext + "\n");
        run("openssl req -newkey rsa:2048 -nodes -subj " + subject + " -keyout " + name +
            ".key -out " + name + ".csr");
        run("openssl x509 -req -in " + name +
            ".csr -CA ca.crt -CAkey ca.key -CAcreateserial "
            "-days 2 -out " +
            name + ".crt -extfile " + name + ".ext");
    }
    TempDir dir_;
};

// mosquitto on a free port of 127.0.0.1 with a config of its own; `extra` holds further lines
// of the listener (certificates, require_certificate, password_file, allow_anonymous).
class MosquittoBroker {
  public:
    explicit MosquittoBroker(std::string extra = "allow_anonymous true\n")
        : port_(free_port()), extra_(std::move(extra)) {
        // A log file of its own, written by the user mosquitto drops to; its standard output
        // would be flushed only at the end.
        // A port that another process took between drawing it and the broker's bind is drawn
        // again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) port_ = free_port();
            write_file(log_path(), "");
            ::chmod(log_path().c_str(), 0666);
            write_file(dir_.file("mosquitto.conf"),
                       "per_listener_settings true\nlog_dest file " + log_path() +
                           "\nlog_type all\n"
                           "connection_messages true\nlog_timestamp false\npersistence false\n"
                           "listener " +
                           std::to_string(port_) + " 127.0.0.1\n" + extra_);
            start();
            if (ready_ || read_file(log_path()).find("Address already in use") == std::string::npos)
                break;
            stop();
        }
    }
    ~MosquittoBroker() { stop(); }

    // Ready once mosquitto says it runs, which it does only with its listener bound: a port
    // that accepts may be another process's.
    void start() {
        process_.start({"mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("stdout.log"));
        ready_ = wait_for_file(log_path(), std::chrono::seconds(15), &process_,
                               [](const std::string& log) {
                                   return log.find(" running\n") != std::string::npos;
                               }) &&
                 wait_accepting(port_, std::chrono::seconds(15));
    }
    void stop() { process_.stop(); }

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string log_path() const { return dir_.file("mosquitto.log"); }
    std::string log() const { return read_file(log_path()); }
    const TempDir& dir() const { return dir_; }

    // A password file of one user, for a listener with `password_file {dir}/passwd`.
    static void make_password_file(const std::string& path, const std::string& user,
                                   const std::string& password) {
        const std::string line = "mosquitto_passwd -b -c '" + path + "' '" + user + "' '" +
                                 password + "' >/dev/null 2>&1 </dev/null";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
        ::chmod(path.c_str(), 0644);
    }

  private:
    TempDir dir_;
    std::uint16_t port_;
    std::string extra_;
    Process process_;
    bool ready_ = false;
};

// aedes (npm) on a free port of 127.0.0.1.
class AedesBroker {
  public:
    AedesBroker() : port_(free_port()) {
        process_.start(
            {"node", BRANNOX_AEDES_SCRIPT, BRANNOX_TEST_PEERS_DIR, std::to_string(port_)},
            dir_.file("aedes.log"));
        ready_ = wait_for_text(dir_.file("aedes.log"), "listening " + std::to_string(port_)) &&
                 wait_accepting(port_, std::chrono::seconds(15));
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string log() const { return read_file(dir_.file("aedes.log")); }

  private:
    TempDir dir_;
    std::uint16_t port_;
    Process process_;
    bool ready_ = false;
};

// Publishes with mosquitto_pub, as a device would; true when it succeeded.
inline bool device_publish(std::uint16_t port, const std::string& topic, const std::string& payload,
                           bool retain) {
    TempDir dir;
    write_file(dir.file("payload"), payload);
    std::vector<std::string> argv = {
        "mosquitto_pub", "-h", "127.0.0.1",        "-p", std::to_string(port), "-q", "1", "-t",
        topic,           "-f", dir.file("payload")};
    if (retain) argv.push_back("-r");
    Process p(argv, dir.file("pub.log"));
    return p.wait(std::chrono::seconds(15)) == 0;
}

// mosquitto_sub on `filter`, printing topic, QoS and the payload in hex, one message a line:
// "plc/memory/3 1 2d37".
class Subscriber {
  public:
    Subscriber(std::uint16_t port, const std::string& filter, int count = 0) {
        std::vector<std::string> argv = {
            "mosquitto_sub",
            "-h",
            "127.0.0.1",
            "-p",
            std::to_string(port),
            "-q",
            "1",
            "-t",
            filter,
            "-F",
            "%t %q %x",
            "-i",
            "brannox-test-sub-" + std::to_string(::getpid()) + "-" + filter};
        if (count > 0) {
            argv.push_back("-C");
            argv.push_back(std::to_string(count));
        }
        process_.start(argv, dir_.file("sub.log"));
    }
    std::string output() const { return read_file(dir_.file("sub.log")); }
    bool wait_for(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        return wait_for_text(dir_.file("sub.log"), line, limit);
    }

  private:
    TempDir dir_;
    Process process_;
};

// Forwards connections from a port of its own to a broker. It can cut the next N connections
// (accepted and closed at once), go silent (accept and never answer), and cut every connection
// it currently forwards.
class Forwarder {
  public:
    explicit Forwarder(std::uint16_t target) : target_(target) {
        thread_ = std::thread([this] { run(); });
    }
    ~Forwarder() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        cut_all();
        for (auto& t : pumps_) t.join();
    }
    std::uint16_t port() const { return listener_.port(); }

    void cut_next(int n) { cut_next_ = n; }
    void set_silent(bool silent) { silent_ = silent; }
    // Closes every forwarded connection.
    void cut_all() {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    int accepted() const { return accepted_; }

  private:
    void run() {
        while (!stopping_) {
            int fd = listener_.accept(100);
            if (fd < 0) continue;
            ++accepted_;
            if (cut_next_ > 0) {
                --cut_next_;
                ::close(fd);
                continue;
            }
            if (silent_) {
                std::lock_guard lock(mutex_);
                silent_fds_.push_back(fd);
                continue;
            }
            int up = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(up);
                ::close(fd);
                continue;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            open_.push_back(up);
            pumps_.emplace_back([this, fd, up] { pump(fd, up); });
        }
        std::lock_guard lock(mutex_);
        for (int fd : silent_fds_) ::close(fd);
    }
    void pump(int a, int b) {
        char buf[4096];
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!stopping_) {
            if (::poll(p, 2, 100) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 ||
                    ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    done = true;
            }
            if (done) break;
        }
        std::lock_guard lock(mutex_);
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        std::erase(open_, a);
        std::erase(open_, b);
        ::close(a);
        ::close(b);
    }

    std::uint16_t target_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> cut_next_{0};
    std::atomic<bool> silent_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<int> silent_fds_;
    std::vector<std::thread> pumps_;
    std::thread thread_;
};

}  // namespace brannox::testing
