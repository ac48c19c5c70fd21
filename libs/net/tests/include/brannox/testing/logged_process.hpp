#pragma once
// A test peer run as a child process whose output (stdout and stderr) goes to a log file, and
// waiting for a text in such a log. A file, not a pipe: a peer that writes after the test has
// stopped reading a pipe gets EPIPE, and a Node.js peer dies of the unhandled error it raises.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brannox::testing {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `argv` with its output (stdout and stderr) going to `log`; stopped with SIGTERM by pid.
class Process {
  public:
    Process() = default;
    Process(std::vector<std::string> argv, const std::string& log) { start(std::move(argv), log); }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start(std::vector<std::string> argv, const std::string& log) {
        stop();
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    // Stops the process and waits for it.
    void stop() {
        if (pid_ <= 0 || reaped()) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (reaped()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Waits until the process has ended by itself; its exit status, -1 on a time-out.
    int wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (reaped()) return exit_code();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // An ended process is reaped here and remembered, so its pid is never signalled again.
    bool running() const { return pid_ > 0 && !reaped(); }

  private:
    bool reaped() const {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        status_ = status;
        return true;
    }
    int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128; }

    mutable pid_t pid_ = -1;
    mutable int status_ = 0;
};

// Reads `file` again until `found` accepts what it holds; false when `limit` passed first, or
// `writer` (when given) ended without writing what `found` looks for.
template <typename Found>
bool wait_for_file(const std::string& file, std::chrono::milliseconds limit, const Process* writer,
                   Found&& found) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (found(read_file(file))) return true;
        if (writer && !writer->running()) return found(read_file(file));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits until `file` holds `text`.
inline bool wait_for_text(const std::string& file, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_for_file(file, limit, nullptr, [&](const std::string& content) {
        return content.find(text) != std::string::npos;
    });
}

}  // namespace brannox::testing
