/*
 * Turns a host text and a port into socket address strings for TcpConnection::connect and connects
 * to the first that works. IP literals, IPv6 with or without brackets, are converted directly.
 * Names go to getaddrinfo on a detached thread, so the caller can give up at its deadline while
 * the thread runs on. connect_host chains resolve_host and connect_any, and tells a lookup
 * time-out from other failures by the error text.
 */
#include "brannox/net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace brannox::net {

namespace {

std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string socket_address(const boost::asio::ip::address& a, std::uint16_t port) {
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
    return a.to_string() + ":" + std::to_string(port);
}

bool parse_literal(std::string_view host, boost::asio::ip::address& out) {
    std::string_view bare = strip_brackets(host);
    bool bracketed = bare.size() != host.size();
    boost::system::error_code ec;
    out = boost::asio::ip::make_address(std::string(bare), ec);
    if (ec) return false;
    // Brackets belong to IPv6 alone.
    return !bracketed || out.is_v6();
}

// What a lookup thread hands back; shared so a caller that gave up leaves it to the thread.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    // Set last by the thread, under the mutex. status and addresses are read only once it is true.
    bool done = false;
    int status = 0;
    std::vector<std::string> addresses;
};

}  // namespace

bool is_ip_literal(std::string_view host) {
    boost::asio::ip::address a;
    return parse_literal(host, a);
}

Result<std::vector<std::string>> resolve_host(std::string_view host, std::uint16_t port,
                                              Clock::time_point deadline) {
    // Refuses empty names and names holding NUL, space, tab, CR or LF. The explicit length 5 keeps
    // the NUL in the set.
    if (host.empty() || host.find_first_of(std::string_view("\0 \t\r\n", 5)) != host.npos)
        return fail("invalid host name");
    boost::asio::ip::address literal;
    // A literal is answered at once with the port attached, before the deadline is looked at.
    if (parse_literal(host, literal)) return std::vector<std::string>{socket_address(literal, port)};
    // A leading bracket here means bracketed text that is no IPv6 literal.
    if (host.front() == '[') return fail("invalid host name");
    if (Clock::now() >= deadline) return fail("name lookup timed out");

    // Shared between caller and thread: if the caller times out and returns, the thread's copy
    // keeps the Lookup alive until the thread has written its result.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name = std::string(host), port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // No service is passed, so the port is only added to each address text afterwards.
        // Duplicates are dropped, and getaddrinfo's order is kept.
        int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
        std::vector<std::string> found;
        if (status == 0) {
            for (addrinfo* ai = list; ai; ai = ai->ai_next) {
                boost::asio::ip::address a;
                if (ai->ai_family == AF_INET) {
                    auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                    boost::asio::ip::address_v4::bytes_type b;
                    std::memcpy(b.data(), &sin->sin_addr, 4);
                    a = boost::asio::ip::address_v4(b);
                } else if (ai->ai_family == AF_INET6) {
                    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                    boost::asio::ip::address_v6::bytes_type b;
                    std::memcpy(b.data(), &sin6->sin6_addr, 16);
                    a = boost::asio::ip::address_v6(b, sin6->sin6_scope_id);
                } else {
                    continue;
                }
                std::string text = socket_address(a, port);
                bool seen = false;
                for (const auto& f : found) seen = seen || f == text;
                if (!seen) found.push_back(std::move(text));
            }
            ::freeaddrinfo(list);
        }
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->addresses = std::move(found);
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    // The predicate covers a result that arrived before the wait began and spurious wake-ups. On
    // time-out the thread is left to finish alone.
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; }))
        return fail("name lookup timed out");
    if (lookup->status != 0) return fail(std::string(::gai_strerror(lookup->status)));
    if (lookup->addresses.empty()) return fail("no address found for " + std::string(host));
    return std::move(lookup->addresses);
}

IoOutcome connect_any(TcpConnection& connection, std::span<const std::string> addresses,
                      Clock::time_point deadline) {
    // The result for an empty address list.
    IoOutcome last{IoOutcome::Status::Failed, "no address to connect to"};
    for (const auto& address : addresses) {
        if (Clock::now() >= deadline) return {IoOutcome::Status::Timeout, "connect timed out"};
        last = connection.connect(address, deadline);
        // A failed address moves on to the next. Success or a time-out ends the loop, since all
        // attempts share one deadline.
        if (last.ok() || last.timed_out()) return last;
    }
    return last;
}

IoOutcome connect_host(TcpConnection& connection, std::string_view host, std::uint16_t port,
                       Clock::time_point deadline) {
    auto addresses = resolve_host(host, port, deadline);
    if (!addresses) {
        // Matches the exact text resolve_host returns on time-out, so the two strings must stay
        // identical.
        bool timed_out = addresses.error() == "name lookup timed out";
        return {timed_out ? IoOutcome::Status::Timeout : IoOutcome::Status::Failed,
                addresses.error()};
    }
    return connect_any(connection, *addresses, deadline);
}

}  // namespace brannox::net
