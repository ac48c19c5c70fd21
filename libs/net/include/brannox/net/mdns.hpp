#pragma once
// A multicast DNS service browser: it asks for the instances of one service type on every
// network interface that is up and takes multicast, follows up on what is still missing (the
// instance's service record, the host's addresses), and reports each instance once its port and
// at least one address are known, and again whenever they change.
//
// It binds 224.0.0.251:5353 with address reuse, so several browsers (and responders on the same
// machine) all hear the answers. Answers that do not come from port 5353 are ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::net {

struct ResolvedService {
    std::string name;                    // the instance's full name, with a trailing dot
    std::vector<std::string> addresses;  // IPv4 dotted, IPv6 in its standard text form
    std::uint16_t port = 0;
};

// The records learned so far, and which instances resolved: the browser's state, kept apart
// from its sockets so that it can be fed packets directly.
class MdnsCache {
  public:
    // At most this many instances and this many hosts are kept; further ones are ignored.
    static constexpr std::size_t kMaxEntries = 1000;

    explicit MdnsCache(std::string service_type);

    // Takes the records of one response packet; yields the instances that resolved, or whose
    // port or addresses changed, because of it.
    std::vector<ResolvedService> add_packet(std::span<const std::uint8_t> packet);

    struct Missing {
        std::vector<std::string> services;  // instances without a service record
        std::vector<std::string> hosts;     // hosts without any address
    };
    Missing missing() const;

  private:
    struct Instance {
        std::string name;
        bool has_srv = false;
        std::string host;
        std::uint16_t port = 0;
        bool reported = false;
        std::uint16_t reported_port = 0;
        std::vector<std::string> reported_addresses;
    };
    struct Host {
        std::string name;
        std::vector<std::string> addresses;
    };
    Instance* instance(const std::string& name, bool create);
    Host* host(const std::string& name, bool create);

    std::string type_;
    std::vector<Instance> instances_;
    std::vector<Host> hosts_;
    std::unordered_map<std::string, std::size_t> instance_index_, host_index_;
};

// The socket of a querier or a responder: 0.0.0.0:5353 with address reuse, the group joined on
// every IPv4 interface that is up and takes multicast (in the calling thread's network
// namespace). Closed by its destructor.
class MdnsSocket {
  public:
    static Result<MdnsSocket> open();
    MdnsSocket(MdnsSocket&& o) noexcept;
    MdnsSocket& operator=(MdnsSocket&& o) noexcept;
    ~MdnsSocket();

    int fd() const { return fd_; }
    // Sends one packet to the group on every interface; false when none took it (`error` then
    // holds why).
    bool send(std::span<const std::uint8_t> packet, std::string* error = nullptr) const;
    // The next packet that came from port 5353, waiting at most `wait`; empty when none came.
    std::vector<std::uint8_t> receive(std::chrono::milliseconds wait) const;

  private:
    MdnsSocket() = default;
    int fd_ = -1;
    std::vector<std::uint32_t> interfaces_;  // addresses in network byte order
};

class MdnsBrowser {
  public:
    using OnResolved = std::function<void(const ResolvedService&)>;

    // Opens the socket and joins the group on the interfaces (in the calling thread's network
    // namespace). Error: the reason, for "mDNS init failed: {}".
    static Result<std::unique_ptr<MdnsBrowser>> create();
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Starts browsing on a thread of its own: queries for `service_type` at once and after one
    // and two seconds, follow-up queries for what is missing. `on_resolved` runs on that thread.
    // Error: the reason, for "mDNS browse failed: {}".
    Result<> browse(std::string service_type, OnResolved on_resolved);
    // Ends browsing and waits for the thread; no callback runs after it returns.
    void stop();

    struct Impl;

  private:
    explicit MdnsBrowser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brannox::net
