// One desktop instance per user: the first one listens on a local socket; a later launch with
// deep links hands them over and ends.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "brannox/shell/shell.hpp"

namespace brannox::shell {

namespace {

std::string socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = dir && *dir ? std::string(dir) : "/tmp";
    // One socket per user id, in XDG_RUNTIME_DIR when that is set and non-empty, else in /tmp.
    return base + "/brannox-plc-" + std::to_string(getuid()) + ".sock";
}

int connect_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy leaves the last byte as the zero from addr{}, so sun_path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool forward_to_running_instance(const std::vector<std::string>& urls) {
    int fd = connect_socket(socket_path());
    if (fd < 0) return false;
    // A JSON array of the URLs, ended by a newline; the listener reads up to the first newline.
    std::string msg = Json(urls).dump() + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as
    // failure.
    bool ok = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
    close(fd);
    return ok;
}

void listen_for_other_instances(const std::shared_ptr<ShellCore>& core) {
    std::string path = socket_path();
    int probe = connect_socket(path);
    if (probe >= 0) {  // another instance runs (without links to hand over): share the socket
        close(probe);
        return;
    }
    // No listener answered, so any socket file there is stale, and bind would fail on it.
    unlink(path.c_str());  // left over from an instance that ended
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket file is created owner-only, and the old mask is restored right after.
    mode_t old = umask(0077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    // The thread holds only a weak reference, and it ends at the first connection after the core
    // is gone.
    std::weak_ptr<ShellCore> weak = core;
    std::thread([fd, weak] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string data;
            char buf[4096];
            ssize_t n;
            // Reads until a newline, the end of the stream or 64 KiB.
            while (data.size() < 64 * 1024 && (n = read(c, buf, sizeof buf)) > 0) {
                data.append(buf, static_cast<std::size_t>(n));
                if (data.find('\n') != std::string::npos) break;
            }
            close(c);
            auto core = weak.lock();
            if (!core) return;
            auto nl = data.find('\n');
            // Everything before the first newline, or all of it when no newline came, is passed on
            // as the event's text.
            AppHandle(core).trigger("deep-link://new-url", data.substr(0, nl));
        }
    }).detach();
}

}  // namespace brannox::shell
