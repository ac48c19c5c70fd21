// scan_mdns_targets finds the test runtime by its announcement, and the deployment goes to the
// address found. Everything runs inside a network namespace of the test's own: the test's
// thread enters it before anything opens a socket, so the application's threads, the runtime's
// and gRPC's all live in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>

#include "brannox/app/testing/harness.hpp"
#include "brannox/runtime_sim/runtime_sim.hpp"
#include "brannox/testing/netns.hpp"

namespace brannox::app {
namespace {

using brannox::testing::NetNamespace;
using testing::Harness;

TEST(Discovery, ScansFindTheTestRuntimeAndDeployToIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    NetNamespace::Inside inside(ns);
    ASSERT_TRUE(inside.entered());
    {
        runtime_sim::RuntimeSimOptions o;
        o.grpc_port = 0;
        o.mdns_name = "Line 7";
        runtime_sim::RuntimeSim sim(o);
        ASSERT_TRUE(sim.start().ok());
        const auto port = sim.grpc_port();
        Harness h;
        // Two scans at once both hear the runtime; each lists it once per address.
        auto other = std::async(std::launch::async, [&] { return h.call("scan_mdns_targets"); });
        const auto found = h.call("scan_mdns_targets");
        const std::string name = "Line 7._brannox-runtime._tcp.local.";
        for (const auto& reply : {found, other.get()}) {
            ASSERT_TRUE(reply.starts_with("ok:")) << reply;
            auto list = nlohmann::json::parse(reply.substr(3));
            ASSERT_EQ(list.size(), 2u) << reply;
            std::set<std::string> ips;
            for (const auto& e : list) {
                EXPECT_EQ(e["name"], name);
                EXPECT_EQ(e["port"], port);
                ips.insert(e["ip"].get<std::string>());
            }
            EXPECT_EQ(ips, (std::set<std::string>{"127.0.0.1", "::1"}));
            // Keys in the record's order.
            EXPECT_NE(reply.find(R"({"name":")" + name + R"(","ip":")"), std::string::npos)
                << reply;
        }
        ASSERT_TRUE(
            h.call(
                 "compile_source",
                 R"({"source":"PROGRAM Main\nVAR\n  x : DINT;\nEND_VAR\nx := x + 1;\nEND_PROGRAM\n","fileName":"m.st"})")
                .starts_with("ok:{\"success\":true"));
        const std::string addr = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(h.call("deploy_via_grpc", (R"({"addr":")" + addr + R"("})").c_str())
                        .starts_with(R"(ok:{"success":true,"message":"Deployed via gRPC")"));
        EXPECT_EQ(h.call("grpc_step", (R"({"addr":")" + addr + R"("})").c_str()), "ok:\"2\"");
        sim.stop();
    }
}

}  // namespace
}  // namespace brannox::app
