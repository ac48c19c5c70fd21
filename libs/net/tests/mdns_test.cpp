// The mDNS browser against real and scripted responders, each test inside a network namespace
// of its own (no multicast leaves it): python3-zeroconf announcing a service with an IPv4 and an
// IPv6 address, and npm multicast-dns scripted to leave out the address, answer late, send
// broken packets or answer from another port.

#include "brannox/net/mdns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "brannox/testing/netns.hpp"
#include "brannox/testing/peer_process.hpp"

using brannox::net::MdnsBrowser;
using brannox::net::ResolvedService;
using brannox::testing::NetNamespace;
using brannox::testing::PeerProcess;
using namespace std::chrono_literals;

namespace {

// The type every scan browses. An expected name is the instance name, a dot, then this type, e.g.
// "Line1." + kType.
const std::string kType = "_brannox-runtime._tcp.local.";

class MdnsBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without root, the test is skipped rather than failed.
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok()) << "could not set up network namespace " << ns_->name();
    }
    void TearDown() override {
        // The peers are destroyed first, each one closing its input and waiting up to 100 × 50 ms
        // before a kill, so that they end while the namespace still exists.
        peers_.clear();
        ns_.reset();
    }

    void zeroconf(const std::string& instance, int port, std::vector<std::string> addresses) {
        std::vector<std::string> argv = {"/usr/bin/python3", BRANNOX_ZEROCONF_PEER, instance,
                                         std::to_string(port)};
        argv.insert(argv.end(), addresses.begin(), addresses.end());
        start(argv);
    }
    void scripted(const std::string& mode, const std::string& instance, int port) {
        // mode picks the scripted behaviour the tests use: "noaddr", "late", "malformed" or
        // "full".
        start({"node", BRANNOX_MDNS_PEER, mode, instance, std::to_string(port)});
    }

    // One scan as the discovery command makes it: three seconds, every resolution collected.
    std::vector<ResolvedService> scan() {
        std::unique_ptr<MdnsBrowser> browser;
        {
            // Only the creation of the browser happens inside the namespace; browse and the
            // three-second wait run after this scope has ended.
            NetNamespace::Inside inside(*ns_);
            EXPECT_TRUE(inside.entered());
            auto b = MdnsBrowser::create();
            EXPECT_TRUE(b.ok()) << b.error();
            // If creation failed, the scan finds nothing; the EXPECT above has already recorded
            // why.
            if (!b) return {};
            browser = std::move(*b);
        }
        std::mutex m;
        std::vector<ResolvedService> found;
        // Resolutions are collected under a mutex, since the callback may run on a thread other
        // than the one calling scan.
        auto started = browser->browse(kType, [&](const ResolvedService& s) {
            std::lock_guard lk(m);
            found.push_back(s);
        });
        EXPECT_TRUE(started.ok()) << started.error();
        std::this_thread::sleep_for(3s);
        // found and m are locals captured by reference, so the browser is stopped before they go
        // out of scope.
        browser->stop();
        return found;
    }

    std::unique_ptr<NetNamespace> ns_;

  private:
    void start(const std::vector<std::string>& argv) {
        auto p = std::make_unique<PeerProcess>(
            ns_->exec(argv), std::vector<std::string>{"NODE_PATH=" BRANNOX_TEST_PEERS_MODULES});
        // ready() holds only if the peer's first line was "listening PORT" with a nonzero port,
        // within 30 s. In both argv forms, argv[1] is the peer script.
        ASSERT_TRUE(p->ready()) << argv[1] << " did not start";
        peers_.push_back(std::move(p));
    }
    std::vector<std::unique_ptr<PeerProcess>> peers_;
};

// Collects the names alone, for readable failure output and simple comparisons.
std::vector<std::string> names(const std::vector<ResolvedService>& v) {
    std::vector<std::string> out;
    for (auto& s : v) out.push_back(s.name);
    return out;
}

}  // namespace

TEST_F(MdnsBrowserTest, NoResponderGivesNothingAfterTheScan) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan().empty());
    // With no responder, the scan still waits out its full three seconds; 2900 ms allows for timer
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
}

TEST_F(MdnsBrowserTest, ResolvedServicesOnlyWithPortAndAddresses) {
    zeroconf("Line1", 50051, {"127.0.0.1", "::1"});
    // These two scripted peers give an incomplete or a late answer, and neither may appear in the
    // result.
    scripted("noaddr", "NoAddress", 50052);
    scripted("late", "Late", 50053);
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(names(found));
    EXPECT_EQ(found[0].name, "Line1." + kType);
    EXPECT_EQ(found[0].port, 50051);
    // One entry per address, in the order the responder's records came.
    EXPECT_THAT(found[0].addresses, ::testing::UnorderedElementsAre("127.0.0.1", "::1"));
}

TEST_F(MdnsBrowserTest, BrokenPacketsAndOtherPortsAreIgnored) {
    // Despite the broken packets and the answers from another port, exactly one entry, with one
    // IPv4 address, is expected.
    scripted("malformed", "Good", 50054);
    const auto found = scan();
    ASSERT_EQ(names(found), std::vector<std::string>{"Good." + kType});
    EXPECT_EQ(found[0].addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(MdnsBrowserTest, ParallelScansBothFind) {
    scripted("full", "Shared", 50055);
    std::vector<ResolvedService> other;
    // Two browsers scan at once against one responder. other is written by the thread and read
    // only after the join.
    std::thread second([&] { other = scan(); });
    const auto first = scan();
    second.join();
    EXPECT_EQ(names(first), std::vector<std::string>{"Shared." + kType});
    EXPECT_EQ(names(other), std::vector<std::string>{"Shared." + kType});
}
