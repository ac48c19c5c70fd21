/*
 * Advertises one DNS-SD instance on the loopback addresses over multicast DNS. start builds a PTR,
 * SRV, A and AAAA record set once and encodes it into a single response packet. It then hands a
 * background task the socket and the packet through Impl. The task sends the packet at once and
 * again after about a second. After that it polls the socket every 50 ms and resends the same
 * packet whenever a query names the service type or the host label.
 */
#include "mdns_announce.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "brannox/net/dns.hpp"
#include "brannox/net/mdns.hpp"
#include "brannox/net/task.hpp"

namespace brannox::runtime_sim {

namespace dns = net::dns;

namespace {
constexpr const char* kType = "_brannox-runtime._tcp.local.";
}

struct MdnsAnnouncer::Impl {
    explicit Impl(net::MdnsSocket s) : socket(std::move(s)) {}
    net::MdnsSocket socket;
    std::vector<std::uint8_t> answer;
    std::string instance_name, host_name;
    net::BackgroundTask task;
    // Stops the task before the socket it uses is destroyed.
    ~Impl() { task.stop(); }

    bool asks_for_us(const std::vector<std::uint8_t>& packet) const {
        // Queries carry their names in the question section, which the reader skips: compare
        // the raw labels instead.
        auto contains = [&](const std::string& dotted) {
            // Builds uncompressed wire labels without the closing zero, e.g.
            // "_brannox-runtime._tcp" becomes 16 "_brannox-runtime" 4 "_tcp". It then searches the
            // raw packet for that byte run.
            std::vector<std::uint8_t> labels;
            std::size_t at = 0;
            while (at < dotted.size()) {
                auto dot = dotted.find('.', at);
                if (dot == std::string::npos) dot = dotted.size();
                labels.push_back(static_cast<std::uint8_t>(dot - at));
                labels.insert(labels.end(), dotted.begin() + static_cast<long>(at),
                              dotted.begin() + static_cast<long>(dot));
                at = dot + 1;
            }
            return std::search(packet.begin(), packet.end(), labels.begin(), labels.end()) !=
                   packet.end();
        };
        // Requires at least a 12-byte DNS header, and the QR bit (0x80 of byte 2) must be clear,
        // so only queries get an answer. The host check uses the label before the first dot, e.g.
        // "plc-1-runtime".
        return packet.size() >= 12 && (packet[2] & 0x80) == 0 &&
               (contains("_brannox-runtime._tcp") ||
                contains(host_name.substr(0, host_name.find('.'))));
    }
};

MdnsAnnouncer::MdnsAnnouncer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsAnnouncer::~MdnsAnnouncer() = default;

Result<std::unique_ptr<MdnsAnnouncer>> MdnsAnnouncer::start(std::string instance,
                                                            std::uint16_t port) {
    auto sock = net::MdnsSocket::open();
    if (!sock) return fail(sock.error());
    auto impl = std::make_unique<Impl>(std::move(*sock));
    impl->instance_name = instance + "." + kType;
    std::string host;
    // Non-alphanumerics become '-' and letters go lower case, so "PLC 1" gives the host
    // "plc-1-runtime.local.".
    for (char c : instance)
        host += (std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                             : '-');
    impl->host_name = host + "-runtime.local.";
    std::vector<dns::Record> records(4);
    records[0].name = kType;
    records[0].type = dns::kPtr;
    records[0].target = impl->instance_name;
    records[1].name = impl->instance_name;
    records[1].type = dns::kSrv;
    records[1].port = port;
    records[1].target = impl->host_name;
    records[2].name = impl->host_name;
    records[2].type = dns::kA;
    ::inet_pton(AF_INET, "127.0.0.1", records[2].address.data());
    records[3].name = impl->host_name;
    records[3].type = dns::kAaaa;
    ::inet_pton(AF_INET6, "::1", records[3].address.data());
    for (auto& r : records) r.ttl = 120;
    impl->answer = dns::build_response(records);
    // The task holds a raw Impl pointer; Impl owns the task and stops it in its destructor.
    Impl* self = impl.get();
    impl->task = net::BackgroundTask([self](std::stop_token stop) {
        self->socket.send(self->answer);
        const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        bool announced_twice = false;
        while (!stop.stop_requested()) {
            if (!announced_twice && std::chrono::steady_clock::now() >= again) {
                self->socket.send(self->answer);
                announced_twice = true;
            }
            const auto packet = self->socket.receive(std::chrono::milliseconds(50));
            if (!packet.empty() && self->asks_for_us(packet)) self->socket.send(self->answer);
        }
    });
    return std::unique_ptr<MdnsAnnouncer>(new MdnsAnnouncer(std::move(impl)));
}

}  // namespace brannox::runtime_sim
