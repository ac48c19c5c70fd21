/*
 * Finds the instances of one DNS-SD service type over multicast DNS and reports each with its port
 * and addresses. MdnsSocket binds the mDNS port, joins the IPv4 group on each interface that is up
 * and takes multicast, and sends each packet out of every joined interface. MdnsCache takes in
 * response packets and links PTR records to instances, SRV records to a host and port, and A or
 * AAAA records to known hosts. It also tells what is still missing. MdnsBrowser runs a background
 * loop that repeats the browse query and asks for the missing parts. It hands newly resolved or
 * changed services to the caller's callback on that thread.
 */
#include "brannox/net/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "brannox/net/dns.hpp"
#include "brannox/net/task.hpp"
#include "brannox/utf8.hpp"

namespace brannox::net {

namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
// Keeps follow-up query packets small; MdnsBrowser::Impl::send splits longer lists.
constexpr std::size_t kQuestionsPerPacket = 20;

std::string address_text(const dns::Record& r) {
    // Zeroed so a failed conversion yields an empty string. Any type other than A is read as a
    // 16-byte IPv6 address.
    char buf[INET6_ADDRSTRLEN] = {};
    if (r.type == dns::kA)
        ::inet_ntop(AF_INET, r.address.data(), buf, sizeof buf);
    else
        ::inet_ntop(AF_INET6, r.address.data(), buf, sizeof buf);
    return buf;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

MdnsCache::MdnsCache(std::string service_type) : type_(std::move(service_type)) {}

namespace {
// The key under which a name is kept: ASCII letters in lower case, without the trailing dot.
std::string name_key(std::string_view name) {
    // "Printer.Local." becomes "printer.local". Both indexes use this key, so lookups ignore ASCII
    // case and one trailing dot.
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string k(name);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return k;
}
}  // namespace

// The index maps the key to a position in instances_. A returned pointer points into the vector
// and stays valid only until the next instance is created. Once kMaxEntries instances exist, new
// names get nullptr and their records are ignored.
MdnsCache::Instance* MdnsCache::instance(const std::string& name, bool create) {
    const auto key = name_key(name);
    if (auto it = instance_index_.find(key); it != instance_index_.end())
        return &instances_[it->second];
    if (!create || instances_.size() >= kMaxEntries) return nullptr;
    instance_index_.emplace(key, instances_.size());
    instances_.push_back(Instance{name});
    return &instances_.back();
}

// Same scheme as instance(): the first spelling of a name is stored, and later spellings that
// differ in case find it.
MdnsCache::Host* MdnsCache::host(const std::string& name, bool create) {
    const auto key = name_key(name);
    if (auto it = host_index_.find(key); it != host_index_.end()) return &hosts_[it->second];
    if (!create || hosts_.size() >= kMaxEntries) return nullptr;
    host_index_.emplace(key, hosts_.size());
    hosts_.push_back(Host{name, {}});
    return &hosts_.back();
}

std::vector<ResolvedService> MdnsCache::add_packet(std::span<const std::uint8_t> packet) {
    auto message = dns::parse_message(packet);
    // A packet that is broken as a whole (cut off, a bad name) is dropped whole.
    if (!message || !message->response || !message->complete) return {};
    auto of_type = [&](const std::string& name) {
        // "<instance>.<service type>"
        const std::size_t n = type_.size() - (type_.ends_with('.') ? 1 : 0);
        std::string_view s = name;
        if (s.ends_with('.')) s.remove_suffix(1);
        return s.size() > n + 1 && s[s.size() - n - 1] == '.' &&
               dns::same_name(s.substr(s.size() - n), std::string_view(type_).substr(0, n));
    };
    // Service records first, so that the addresses of the same packet find their hosts whatever
    // the order of the sections. A record with time to live 0 takes a service away: the browser
    // reports only what resolves, so it is not taken in.
    for (const auto& r : message->records) {
        if (r.ttl == 0) continue;
        // A PTR creates an instance only when its owner is the browsed type and its target lies
        // under that type. The instance has no SRV yet.
        if (r.type == dns::kPtr && dns::same_name(r.name, type_) && of_type(r.target)) {
            instance(r.target, true);
        } else if (r.type == dns::kSrv && of_type(r.name)) {
            if (auto* i = instance(r.name, true)) {
                i->has_srv = true;
                // A later SRV for the same instance replaces host and port, so a changed port
                // makes the service be reported again.
                i->host = r.target;
                i->port = r.port;
                // The target host is created here because the address loop below only looks hosts
                // up and never creates them.
                host(r.target, true);
            }
        }
    }
    for (const auto& r : message->records) {
        if (r.ttl == 0 || (r.type != dns::kA && r.type != dns::kAaaa)) continue;
        // Addresses of hosts no SRV has named are dropped. Each distinct text is kept once, up to
        // kMaxEntries per host, and nothing here removes an address.
        if (auto* h = host(r.name, false)) {
            const std::string a = address_text(r);
            if (std::find(h->addresses.begin(), h->addresses.end(), a) == h->addresses.end() &&
                h->addresses.size() < kMaxEntries)
                h->addresses.push_back(a);
        }
    }
    std::vector<ResolvedService> resolved;
    for (auto& i : instances_) {
        // An instance is reported once it has an SRV and its host has an address. It is reported
        // again only when the port or the address list differs from the last report, so one
        // appended address counts as a change.
        if (!i.has_srv) continue;
        auto it = host_index_.find(name_key(i.host));
        const Host* h = it == host_index_.end() ? nullptr : &hosts_[it->second];
        if (!h || h->addresses.empty()) continue;
        if (i.reported && i.reported_port == i.port && i.reported_addresses == h->addresses)
            continue;
        i.reported = true;
        i.reported_port = i.port;
        i.reported_addresses = h->addresses;
        resolved.push_back(ResolvedService{utf8_lossy(i.name), h->addresses, i.port});
    }
    return resolved;
}

// Instances without an SRV need an SRV question. Instances whose host is indexed but has no
// address need A and AAAA questions. A host refused at the entry limit appears in neither list.
MdnsCache::Missing MdnsCache::missing() const {
    Missing m;
    for (const auto& i : instances_) {
        if (!i.has_srv) {
            m.services.push_back(i.name);
            continue;
        }
        if (auto it = host_index_.find(name_key(i.host));
            it != host_index_.end() && hosts_[it->second].addresses.empty())
            m.hosts.push_back(i.host);
    }
    return m;
}

Result<MdnsSocket> MdnsSocket::open() {
    MdnsSocket sock;
    // Non-blocking, so receive tries recvfrom first and waits in poll only when nothing is queued.
    sock.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock.fd_ < 0) return fail(errno_text("socket"));
    const int one = 1;
    ::setsockopt(sock.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock.fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return fail(errno_text("bind to port 5353"));
    const unsigned char ttl = 255, loop = 1;
    ::setsockopt(sock.fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(sock.fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(errno_text("interfaces"));
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
        ip_mreq m{};
        ::inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
        // The interface's own IPv4 address selects where to join. Interfaces whose join fails are
        // left out, and only the joined ones are used for sending.
        m.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (::setsockopt(sock.fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
            sock.interfaces_.push_back(m.imr_interface.s_addr);
    }
    ::freeifaddrs(list);
    if (sock.interfaces_.empty())
        return fail("no network interface that is up and takes multicast");
    return sock;
}

MdnsSocket::MdnsSocket(MdnsSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), interfaces_(std::move(o.interfaces_)) {}
MdnsSocket& MdnsSocket::operator=(MdnsSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        interfaces_ = std::move(o.interfaces_);
    }
    return *this;
}
MdnsSocket::~MdnsSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool MdnsSocket::send(std::span<const std::uint8_t> packet, std::string* error) const {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    bool sent = false;
    for (const auto addr : interfaces_) {
        in_addr ifa{addr};
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
        if (::sendto(fd_, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof group) >= 0)
            sent = true;
        else if (error)
            *error = errno_text("send");
    }
    return sent;
}

std::vector<std::uint8_t> MdnsSocket::receive(std::chrono::milliseconds wait) const {
    // A datagram longer than the buffer is truncated by recvfrom.
    std::vector<std::uint8_t> buf(9000);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            // Only mDNS speakers answer from port 5353; anything else is no answer of theirs.
            if (from.sin_family != AF_INET || ntohs(from.sin_port) != kMdnsPort) continue;
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        // With nothing queued, returns empty at the deadline, otherwise waits in poll for the time
        // left. A poll time-out or error also gives empty, which callers treat as no packet.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    }
}

struct MdnsBrowser::Impl {
    explicit Impl(MdnsSocket s) : socket(std::move(s)) {}
    MdnsSocket socket;
    BackgroundTask task;
    // The background loop reaches this socket through a raw Impl pointer, so the task is stopped
    // here before the members go away.
    ~Impl() { task.stop(); }

    // The questions a few per packet.
    bool send(const std::vector<dns::Question>& questions, std::string* error) {
        bool sent = false;
        // 45 questions go out as packets of 20, 20 and 5. The result is true if any packet left on
        // any interface.
        for (std::size_t at = 0; at < questions.size(); at += kQuestionsPerPacket) {
            const auto n = std::min(kQuestionsPerPacket, questions.size() - at);
            sent |= socket.send(dns::build_query(std::span(questions).subspan(at, n)), error);
        }
        return sent;
    }
};

MdnsBrowser::MdnsBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsBrowser::~MdnsBrowser() { stop(); }

Result<std::unique_ptr<MdnsBrowser>> MdnsBrowser::create() {
    auto sock = MdnsSocket::open();
    if (!sock) return fail(sock.error());
    return std::unique_ptr<MdnsBrowser>(new MdnsBrowser(std::make_unique<Impl>(std::move(*sock))));
}

Result<> MdnsBrowser::browse(std::string service_type, OnResolved on_resolved) {
    if (impl_->task.running()) return fail("already browsing");
    std::string error = "no interface took the query";
    // The first PTR query is sent here, so a socket that cannot send makes browse itself fail. The
    // default text stands when no failed send replaced it.
    if (!impl_->send({dns::Question{service_type, dns::kPtr}}, &error)) return fail(error);
    // The task keeps this raw pointer. ~MdnsBrowser calls stop() before impl_ is released.
    Impl* impl = impl_.get();
    impl_->task = BackgroundTask([impl, type = std::move(service_type),
                                  on_resolved = std::move(on_resolved)](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        int ptr_queries = 1;  // the first went out with browse()
        MdnsCache cache(type);
        std::map<std::string, Clock::time_point> asked;  // follow-ups, at most one a second each
        auto follow_up = [&](Clock::time_point now) {
            std::vector<dns::Question> questions;
            auto ask = [&](const std::string& name, std::uint16_t t) {
                // Keyed by type number and name, so each kind of question about a name is
                // rate-limited on its own. A default time point means never asked.
                auto& last = asked[std::to_string(t) + " " + name];
                if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return;
                last = now;
                questions.push_back({name, t});
            };
            const auto missing = cache.missing();
            for (const auto& s : missing.services) ask(s, dns::kSrv);
            for (const auto& h : missing.hosts) {
                ask(h, dns::kA);
                ask(h, dns::kAaaa);
            }
            if (!questions.empty()) impl->send(questions, nullptr);
        };
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            // PTR queries go out at the start (from browse), then after one second and after two,
            // three in all. The short receive wait bounds how late each one leaves.
            if (ptr_queries < 3 && now - start >= std::chrono::seconds(ptr_queries)) {
                impl->send({dns::Question{type, dns::kPtr}}, nullptr);
                ++ptr_queries;
            }
            // Follow-ups are rebuilt from the cache on every pass, so an instance first seen in
            // one packet gets its SRV or address questions on the next pass.
            follow_up(now);
            const auto packet = impl->socket.receive(std::chrono::milliseconds(50));
            // An empty result means nothing arrived within the wait, and the loop comes back to
            // the stop check.
            if (packet.empty()) continue;
            for (const auto& s : cache.add_packet(packet))
                if (!stop.stop_requested()) on_resolved(s);
        }
    });
    return Ok{};
}

void MdnsBrowser::stop() {
    if (impl_) impl_->task.stop();
}

}  // namespace brannox::net
