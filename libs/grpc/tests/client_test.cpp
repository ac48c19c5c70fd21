// The runtime client against gRPC servers on 127.0.0.1: a scripted generic server (any bytes,
// no message, statuses with details and metadata, a stall), the generated service of the
// runtime (libprotobuf's own encoder, in a process of its own) stopped and started again on its
// port, a listener that never speaks HTTP/2 and a closed port.

#include "brannox/grpc/client.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "brannox/testing/grpc_peer.hpp"
#include "brannox/testing/loopback.hpp"
#include "brannox/testing/peer_process.hpp"

namespace rpc = brannox::rpc;
using brannox::testing::GrpcReply;
using brannox::testing::PeerProcess;
using brannox::testing::ScriptedGrpcServer;
using namespace std::chrono_literals;

namespace {

// Short durations keep the failure cases quick; the silent-listener check below expects connect to
// take at least 900 ms under these settings.
rpc::ClientSettings quick() { return {1000ms, 1500ms}; }

// Blocks on the callback-based connect: the callback fills a promise and get waits for it. The
// callback must run exactly once, as a second set_value on one promise throws std::future_error.
brannox::Result<rpc::PlcRuntimeClient> connect(const std::string& address,
                                               rpc::ClientSettings settings = quick()) {
    std::promise<brannox::Result<rpc::PlcRuntimeClient>> p;
    rpc::PlcRuntimeClient::connect(address, settings, [&](auto r) { p.set_value(std::move(r)); });
    return p.get_future().get();
}

// Runs one call of the client and waits for its outcome.
template <typename T, typename F>
rpc::RpcResult<T> wait(F start) {
    // Shared ownership keeps the promise alive for as long as the client holds its copy of the
    // callback, even after wait has returned.
    auto p = std::make_shared<std::promise<rpc::RpcResult<T>>>();
    auto f = p->get_future();
    start([p](rpc::RpcResult<T> r) { p->set_value(std::move(r)); });
    return f.get();
}

rpc::RpcResult<rpc::RuntimeState> step(const rpc::PlcRuntimeClient& c) {
    return wait<rpc::RuntimeState>([&](auto done) { c.step_runtime_rpc(done); });
}

// Renders a status as one line with its code name, quoted message, details as a byte literal and
// metadata as a map, the form the assertions below compare.
std::string text(const rpc::RpcStatus& s) { return rpc::status_display(s); }

}  // namespace

// Replies are fixed protobuf bytes: for Deploy, field 1 varint 1 and field 2 the string "no",
// which must decode into success and error_message; for the force calls success alone; for the
// rest a RuntimeState with status 7. Every request body is recorded for the check at the end.
TEST(GrpcClient, CallsSendTheirRequestsToTheirPathsAndDecodeTheReplies) {
    ScriptedGrpcServer server([](const std::string& method, const std::string&) {
        if (method == "/plc_runtime.PlcRuntime/Deploy")
            return GrpcReply::message(std::string("\x08\x01\x12\x02no", 6));
        if (method == "/plc_runtime.PlcRuntime/ForceVariable" ||
            method == "/plc_runtime.PlcRuntime/UnforceVariable")
            return GrpcReply::message(std::string("\x08\x01", 2));
        return GrpcReply::message(std::string("\x08\x07", 2));
    });
    auto client = connect(server.address());
    ASSERT_TRUE(client.ok()) << client.error();
    auto& c = *client;

    auto d =
        wait<rpc::DeployResponse>([&](auto done) { c.deploy_program_rpc("\x01\x02", "{}", done); });
    ASSERT_TRUE(d.ok()) << text(d.error());
    EXPECT_TRUE(d->success);
    EXPECT_EQ(d->error_message, "no");
    auto s = wait<rpc::RuntimeState>(
        [&](auto done) { c.start_runtime_rpc("{\"scan_cycle_ms\":10}", done); });
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->status, 7);
    EXPECT_TRUE(wait<rpc::RuntimeState>([&](auto done) { c.stop_runtime_rpc(done); }).ok());
    EXPECT_TRUE(step(c).ok());
    EXPECT_TRUE(
        wait<rpc::ForceResponse>([&](auto done) { c.grpc_force_bool("b", false, done); })->success);
    EXPECT_TRUE(
        wait<rpc::ForceResponse>([&](auto done) { c.grpc_force_dint("x", -1, done); }).ok());
    EXPECT_TRUE(
        wait<rpc::ForceResponse>([&](auto done) { c.grpc_force_real("r", 2.5f, done); }).ok());
    EXPECT_TRUE(
        wait<rpc::ForceResponse>([&](auto done) { c.grpc_force_string("s", "abc", done); }).ok());
    EXPECT_TRUE(
        wait<rpc::ForceResponse>([&](auto done) { c.grpc_unforce_variable("x", done); }).ok());

    // Each call is awaited before the next starts, so the recorded order is the call order. A key
    // byte is field number times eight plus wire type, so 0x0A is field 1 length-delimited. The
    // dint -1 takes ten sign-extended bytes after key 0x18, so the inner length is 0x0B; bool
    // false is still written because it is a set oneof member.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/plc_runtime.PlcRuntime/Deploy", std::string("\x0A\x02\x01\x02\x12\x02{}", 8)},
        {"/plc_runtime.PlcRuntime/Start", "\x0A\x14{\"scan_cycle_ms\":10}"},
        {"/plc_runtime.PlcRuntime/Stop", ""},
        {"/plc_runtime.PlcRuntime/Step", ""},
        {"/plc_runtime.PlcRuntime/ForceVariable", std::string("\x0A\x01"
                                                              "b\x12\x02\x08\x00",
                                                              7)},
        {"/plc_runtime.PlcRuntime/ForceVariable",
         std::string("\x0A\x01x\x12\x0B\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 16)},
        {"/plc_runtime.PlcRuntime/ForceVariable",
         std::string("\x0A\x01r\x12\x05\x25\x00\x00\x20\x40", 10)},
        {"/plc_runtime.PlcRuntime/ForceVariable",
         "\x0A\x01s\x12\x05\x2A\x03"
         "abc"},
        {"/plc_runtime.PlcRuntime/UnforceVariable", "\x0A\x01x"},
    };
    EXPECT_EQ(server.received(), expected);
}

// Each method path provokes one failure: Start ends with no message, Stop with a rejection
// carrying details and trailing metadata, Deploy with bytes that do not decode, ForceVariable with
// no answer, and Step with an empty body.
TEST(GrpcClient, ReplyFailuresBecomeStatuses) {
    ScriptedGrpcServer server([](const std::string& method, const std::string&) {
        if (method.ends_with("/Start")) return GrpcReply::no_message();
        if (method.ends_with("/Stop")) {
            auto r = GrpcReply::with_status(grpc::Status(
                grpc::StatusCode::FAILED_PRECONDITION, "not \"running\"", std::string("\x01z", 2)));
            r.trailing_metadata = {{"x-why", "halted"}};
            return r;
        }
        if (method.ends_with("/Deploy"))
            return GrpcReply::message(std::string("\x1A\x02\x0A\x00", 4));
        if (method.ends_with("/ForceVariable")) return GrpcReply::stall();
        return GrpcReply::message("");  // an empty message is a message
    });
    auto client = connect(server.address());
    ASSERT_TRUE(client.ok());
    auto& c = *client;

    auto none = wait<rpc::RuntimeState>([&](auto done) { c.start_runtime_rpc("", done); });
    ASSERT_FALSE(none.ok());
    // A call ending without a message body becomes an Internal status, not a reply with default
    // fields.
    EXPECT_EQ(
        text(none.error()),
        R"(status: Internal, message: "Missing response message.", details: b"", metadata: {})");

    auto rejected = wait<rpc::RuntimeState>([&](auto done) { c.stop_runtime_rpc(done); });
    ASSERT_FALSE(rejected.ok());
    // Quotes in the message are escaped; the server's details and trailing metadata reach the
    // status unchanged.
    EXPECT_EQ(text(rejected.error()),
              R"(status: FailedPrecondition, message: "not \"running\"", details: b"\x01z", )"
              R"(metadata: {"x-why": "halted"})");

    auto bad = wait<rpc::DeployResponse>([&](auto done) { c.deploy_program_rpc("", "", done); });
    ASSERT_FALSE(bad.ok());
    // Field 3 of DeployResponse holds a RuntimeState whose field 1 uses wire type 2 where a varint
    // is expected; the path lists the innermost field first.
    EXPECT_EQ(bad.error().code, rpc::kInternal);
    EXPECT_EQ(bad.error().message,
              "failed to decode Protobuf message: RuntimeState.status: DeployResponse.new_state: "
              "invalid wire type: LengthDelimited (expected Varint)");

    auto empty = step(c);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->status, 0);

    // No answer: our own time-out cancels the call; the client stays usable.
    auto stalled = wait<rpc::ForceResponse>([&](auto done) { c.grpc_force_dint("x", 1, done); });
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(text(stalled.error()),
              R"(status: Cancelled, message: "Timeout expired", details: b"", metadata: {})");
    EXPECT_TRUE(step(c).ok());
}

TEST(GrpcClient, ConnectFailsForBadAddressesAndUnreachablePeers) {
    // The space before the port stops the address from parsing; a well-formed URI with an
    // unsupported scheme fails later, as a transport error.
    EXPECT_EQ(connect("http://127.0.0.1 :1").error(), "invalid URI");
    EXPECT_EQ(connect("ftp://127.0.0.1:1").error(), "transport error");
    // Refused: at once, well before the time-out.
    const auto closed = brannox::testing::free_port();
    auto t0 = std::chrono::steady_clock::now();
    // Both durations at 5 s with a 4 s bound show that a refusal is reported at once, not after a
    // time-out.
    EXPECT_EQ(connect("http://127.0.0.1:" + std::to_string(closed), {5000ms, 5000ms}).error(),
              "transport error");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
    // Accepted by the kernel but never answered: after the connect time-out.
    brannox::testing::Listener silent;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connect("http://" + silent.address()).error(), "transport error");
    // The 900 ms bound, just under the shortest duration in quick(), shows the failure came from
    // waiting out a time-out rather than from a refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

TEST(GrpcClient, ARestartedRuntimeIsReachedAgainByTheNextCall) {
    // The runtime runs in a process of its own: stopping a gRPC server and serving again on its
    // port inside the client's process can trip the library's own reference counts.
    auto runtime =
        std::make_unique<PeerProcess>(std::vector<std::string>{BRANNOX_GRPC_COUNTING_PEER, "0"});
    ASSERT_TRUE(runtime->ready());
    const std::string port = std::to_string(runtime->port());
    auto client = connect("http://127.0.0.1:" + port);
    ASSERT_TRUE(client.ok());
    auto copy = *client;
    // The copy shares the channel, so counts 1 and 2 show both handles reach one peer whose count
    // spans them.
    EXPECT_TRUE(copy.same_channel(*client));
    ASSERT_EQ(step(*client)->status, 1);
    ASSERT_EQ(step(copy)->status, 2);

    // Destroying the PeerProcess takes the runtime down; the next call fails as Unavailable and
    // the one after it fails too.
    runtime.reset();
    auto down = step(*client);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().code, rpc::kUnavailable) << text(down.error());
    auto still_down = step(*client);
    ASSERT_FALSE(still_down.ok());

    runtime =
        std::make_unique<PeerProcess>(std::vector<std::string>{BRANNOX_GRPC_COUNTING_PEER, port});
    ASSERT_TRUE(runtime->ready());
    // The call goes through copy, unused while the runtime was down, and status 1 shows it reached
    // the new process, whose count starts over.
    auto up = step(copy);
    ASSERT_TRUE(up.ok()) << text(up.error());
    EXPECT_EQ(up->status, 1);  // the new runtime's first step
}
