#pragma once
// A network namespace of the test's own, for multicast DNS: its loopback interface is up, takes
// multicast and routes the multicast range, so that a querier and responders inside it hear each
// other and nothing leaves it. Created with a unique name and always deleted again. Code enters
// it thread by thread (`Inside`); peers run in it through "ip netns exec".

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace brannox::testing {

class NetNamespace {
  public:
    NetNamespace() {
        static std::atomic<int> counter{0};
        name_ = "brx-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(std::random_device{}() % 100000);
        ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up") &&
              run("ip -n " + name_ + " link set lo multicast on") &&
              run("ip -n " + name_ + " route add 224.0.0.0/4 dev lo");
    }
    ~NetNamespace() { run("ip netns delete " + name_ + " 2>/dev/null"); }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // A command line run inside the namespace.
    std::vector<std::string> exec(std::vector<std::string> argv) const {
        std::vector<std::string> out = {"ip", "netns", "exec", name_};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // The calling thread inside the namespace for the guard's lifetime (sockets it opens stay
    // there after it leaves).
    class Inside {
      public:
        explicit Inside(const NetNamespace& ns) {
            home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
            entered_ = fd >= 0 && home_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }
        ~Inside() {
            if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
            if (home_ >= 0) ::close(home_);
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool entered() const { return entered_; }

      private:
        int home_ = -1;
        bool entered_ = false;
    };

  private:
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string name_;
    bool ok_ = false;
};

}  // namespace brannox::testing
