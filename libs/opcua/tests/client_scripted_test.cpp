// The OPC UA client against a scripted UA-TCP server: reads and writes with their edge cases,
// replies that come late, aborted, cut or malformed, and a session that never comes up.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brannox/opcua/opcua_client.hpp"
#include "brannox/testing/ua_peer.hpp"

using namespace std::chrono_literals;
using namespace brannox::opcua;
namespace t = brannox::testing;
using nlohmann::json;

namespace {

// These tests drive the OPC UA client against a scripted UA-TCP server and check reads, writes and
// connection failures. Each UaScriptedServer gets a handler that is called with each decoded
// request. The handler returns true when it has dealt with the request itself and false to leave
// it to the server's default replies, which answer a plain read with 7. The server keeps and
// counts the requests it received, so tests can check what the client sent and what it never sent.
// The helpers connect with a short activation wait, keep connect logs off the test output, and
// encode Read and Write responses by hand.
ConnectOptions quick_options() {
    ConnectOptions o;
    o.activation_wait = 5s;
    return o;
}

// The server's own url is used unless one is given. Stderr is captured and thrown away so connect
// logs stay quiet. A failed connect only records a non-fatal expectation and returns a default
// client with no session, so the caller's ASSERT_TRUE(client.session) is what stops the test.
OpcUaClient connect_to(const t::UaScriptedServer& server, ConnectOptions options = quick_options(),
                       std::string url = {}) {
    OpcUaClientConfig config;
    config.endpoint_url = url.empty() ? server.url() : url;
    ::testing::internal::CaptureStderr();
    auto c = opcua_connect(config, options);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return c.ok() ? std::move(*c) : OpcUaClient{};
}

// With the type left empty, the write test shows the client expects a number value.
OpcUaNode node(std::string id, std::string name = "n", std::string type = "") {
    return OpcUaNode{std::move(id), std::move(name), std::move(type)};
}

// Only the JSON value is filled in; the id and name are empty and the timestamp is zero.
OpcUaNodeValue value_of(json v) { return OpcUaNodeValue{"", "", std::move(v), 0}; }

// The results array is written as a count followed by that many DataValues, then an empty
// diagnostics array. It goes out under the request's id so the client can match it. The count is
// results.size(), so passing fewer results than nodes makes a short reply.
void reply_read(t::UaPeerConnection& c, const t::UaRequest& r,
                const std::vector<DataValue>& results) {
    t::UaReply reply(msg::ReadResponse, r.request_handle);
    reply.e().i32(static_cast<std::int32_t>(results.size()));
    for (const auto& dv : results) reply.e().data_value(dv);
    reply.e().null_array();
    c.send_msg(r.request_id, reply.take());
}

// An empty vector becomes a null array rather than a zero-length one; this is the reply the
// "Empty" write case expects the client to accept. The last null_array is the diagnostics.
void reply_write(t::UaPeerConnection& c, const t::UaRequest& r, std::vector<StatusCode> results) {
    t::UaReply reply(msg::WriteResponse, r.request_handle);
    if (results.empty()) {
        reply.e().null_array();
    } else {
        reply.e().i32(static_cast<std::int32_t>(results.size()));
        for (auto s : results) reply.e().u32(s);
    }
    reply.e().null_array();
    c.send_msg(r.request_id, reply.take());
}

// Passing std::nullopt gives a DataValue without a value, which the client reports as null JSON.
DataValue dv(std::optional<Variant> v, StatusCode s = status::Good) {
    DataValue d;
    d.value = std::move(v);
    d.status = s;
    return d;
}

}  // namespace

TEST(ScriptedServer, ReadsSendOneRequestAndGiveResultsBackByPosition) {
    // Node "ns=2;s=Short" answers with one result too few; "ns=2;s=Status" with statuses.
    t::UaScriptedServer server([](t::UaPeerConnection& c, const t::UaRequest& r, int) {
        // Other request types, and reads of other nodes below, fall through to the server's
        // default reply.
        if (r.type_id != msg::ReadRequest) return false;
        const auto nodes = t::UaPeerConnection::read_nodes(r);
        if (nodes.front().first == NodeId::string(2, "Short")) {
            reply_read(c, r, {dv(Variant::signed_int(BuiltinType::Int32, 1))});
            return true;
        }
        if (nodes.front().first == NodeId::string(2, "Many")) {
            // Far more results than nodes asked for, in several chunks: the extra ones are
            // dropped as they are decoded.
            t::UaReply reply(msg::ReadResponse, r.request_handle);
            // Only the first of the 300000 announced results is a real DataValue. Each following
            // zero byte is an empty DataValue mask, so every extra result takes one byte to
            // decode.
            reply.e().i32(300'000);
            reply.e().data_value(dv(Variant::signed_int(BuiltinType::Int32, 5)));
            for (int i = 1; i < 300'000; ++i) reply.e().u8(0);
            reply.e().null_array();
            // 60000-byte chunks make the body span several chunks that the client must join.
            c.send_chunked(r.request_id, reply.take(), 60'000);
            return true;
        }
        if (nodes.front().first == NodeId::string(2, "Status")) {
            reply_read(c, r,
                       {dv(std::nullopt, status::BadNodeIdUnknown),
                        dv(Variant::signed_int(BuiltinType::Int32, 7), 0x40000000u),
                        dv(Variant::real(BuiltinType::Float, NAN)),
                        dv(Variant::unsigned_int(BuiltinType::UInt64, UINT64_MAX))});
            return true;
        }
        return false;
    });
    OpcUaClient client = connect_to(server);
    ASSERT_TRUE(client.session);

    // Nothing to ask: no request, names and time copied.
    auto empty = opcua_read(client, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // Neither id parses, but both entries come back with their name and id kept and a null value.
    auto unparsed = opcua_read(client, {node("bad", "first"), node("ns=2", "second")});
    ASSERT_TRUE(unparsed.ok());
    ASSERT_EQ(unparsed->size(), 2u);
    EXPECT_EQ((*unparsed)[1].name, "second");
    EXPECT_EQ((*unparsed)[1].node_id, "ns=2");
    EXPECT_TRUE((*unparsed)[1].value.is_null());
    // The bound only checks that a wall-clock time in milliseconds was set rather than zero.
    EXPECT_GT((*unparsed)[1].timestamp_ms, 1'600'000'000'000u);
    // When no node parses, no Read request goes out at all.
    EXPECT_EQ(server.count(msg::ReadRequest), 0);

    // Only the two parsed ids are sent. Results are then placed back by position, so the unparsed
    // middle entry stays null while the others get the default 7.
    auto mixed = opcua_read(client, {node("ns=2;s=A"), node("bad"), node("ns=2;s=B")});
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    EXPECT_EQ(server.count(msg::ReadRequest), 1);
    EXPECT_EQ(t::UaPeerConnection::read_nodes(server.requests(msg::ReadRequest).back()).size(), 2u);
    ASSERT_EQ(mixed->size(), 3u);
    EXPECT_EQ((*mixed)[0].value, json(7));
    EXPECT_TRUE((*mixed)[1].value.is_null());
    EXPECT_EQ((*mixed)[2].value, json(7));
    // Every entry of one read shares a single timestamp.
    EXPECT_EQ((*mixed)[0].timestamp_ms, (*mixed)[2].timestamp_ms);

    // The reply carries one result for two nodes; the missing second result becomes null instead
    // of failing the read.
    auto short_reply = opcua_read(client, {node("ns=2;s=Short"), node("ns=2;s=B")});
    ASSERT_TRUE(short_reply.ok());
    EXPECT_EQ((*short_reply)[0].value, json(1));
    EXPECT_TRUE((*short_reply)[1].value.is_null());

    auto statuses = opcua_read(
        client, {node("ns=2;s=Status"), node("ns=2;s=U"), node("ns=2;s=F"), node("ns=2;s=L")});
    ASSERT_TRUE(statuses.ok());
    EXPECT_TRUE((*statuses)[0].value.is_null());
    EXPECT_EQ((*statuses)[0].status, status::BadNodeIdUnknown);
    // The second result's status is not Good, yet its value is still returned.
    EXPECT_EQ((*statuses)[1].value, json(7));
    // The NaN float comes back as JSON null.
    EXPECT_TRUE((*statuses)[2].value.is_null());
    // UINT64_MAX comes through as unsigned JSON without wrapping to a negative number.
    EXPECT_EQ((*statuses)[3].value, json(UINT64_MAX));

    // Disconnect sends exactly one CloseSession. Afterwards even an empty read fails with "Not
    // connected", so the connection check comes before the empty-list shortcut.
    opcua_disconnect(client);
    EXPECT_EQ(opcua_read(client, {node("ns=2;s=A")}).error(), "Not connected");
    EXPECT_EQ(opcua_read(client, {}).error(), "Not connected");
    EXPECT_EQ(opcua_write(client, node("ns=2;s=A"), value_of(1)).error(), "Not connected");
    EXPECT_EQ(server.count(msg::CloseSessionRequest), 1);
}

TEST(ScriptedServer, WritesSendTheValueAndJudgeTheFirstResult) {
    t::UaScriptedServer server([](t::UaPeerConnection& c, const t::UaRequest& r, int) {
        if (r.type_id != msg::WriteRequest) return false;
        // written() decodes the target NodeId and the DataValue of the single write.
        const auto [id, value] = t::UaPeerConnection::written(r);
        if (id == NodeId::string(2, "Uncertain"))
            reply_write(c, r, {0x40000000u});
        else if (id == NodeId::string(2, "Locked"))
            reply_write(c, r, {status::BadNotWritable});
        else if (id == NodeId::string(2, "Empty"))
            reply_write(c, r, {});
        else
            reply_write(c, r, {status::Good, status::BadNotWritable});
        return true;
    });
    OpcUaClient client = connect_to(server);
    ASSERT_TRUE(client.session);

    // A non-Good result that the client does not treat as Bad still counts as success.
    EXPECT_TRUE(opcua_write(client, node("ns=2;s=Uncertain"), value_of(5)).ok());
    EXPECT_EQ(opcua_write(client, node("ns=2;s=Locked"), value_of(5)).error(),
              "Write rejected: BadNotWritable");
    // A null results array is also taken as success.
    EXPECT_TRUE(opcua_write(client, node("ns=2;s=Empty"), value_of(5)).ok());
    EXPECT_EQ(server.count(msg::WriteRequest), 3);

    // The value goes out as the type asks, with status and source time set.
    ASSERT_TRUE(opcua_write(client, node("ns=2;i=5", "n", "Int16"), value_of(-2)).ok());
    const auto [id, sent] = t::UaPeerConnection::written(server.requests(msg::WriteRequest).back());
    EXPECT_EQ(id, NodeId::number(2, 5));
    ASSERT_TRUE(sent.value);
    EXPECT_EQ(sent.value->type, BuiltinType::Int16);
    EXPECT_EQ(sent.value->int_value, -2);
    EXPECT_TRUE(sent.source_timestamp.has_value());
    EXPECT_FALSE(sent.server_timestamp.has_value());

    // Refused before anything is sent.
    EXPECT_EQ(opcua_write(client, node("ns=2"), value_of(1)).error(), "Invalid node ID: missing ;");
    EXPECT_EQ(opcua_write(client, node("ns=2;s=A", "n", "Boolean"), value_of(1)).error(),
              "Value conversion failed: expected bool");
    EXPECT_EQ(opcua_write(client, node("ns=2;s=A"), value_of(true)).error(),
              "Value conversion failed: expected number");
    EXPECT_EQ(server.count(msg::WriteRequest), 4);
}

TEST(ScriptedServer, ErrorForHelloAndAClosedPortFailTheConnect) {
    // A bare listener plays the peer, so the client's Hello is answered with a UA-TCP Error
    // message instead of an Acknowledge.
    t::Listener listener;
    std::thread peer([&] {
        int fd = listener.accept();
        t::UaPeerConnection c(fd);
        // The error is sent only if the client's first chunk arrived. The status is reported by
        // name, followed by the reason text.
        if (c.read_chunk()) c.send_error(0x80820000u, "too busy");
        ::close(fd);
    });
    OpcUaClientConfig config;
    config.endpoint_url = "opc.tcp://localhost:" + std::to_string(listener.port());
    ::testing::internal::CaptureStderr();
    auto r = opcua_connect(config, quick_options());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The thread is joined before any ASSERT can return early, so no joinable std::thread is
    // destroyed.
    peer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to connect: BadTcpInternalError: too busy");
    EXPECT_NE(err.find("[OPCUA-CLIENT] Failed to connect: BadTcpInternalError: too busy\n"),
              std::string::npos);
}

TEST(ScriptedServer, RefusedSettingsFailBeforeAnythingIsSent) {
    OpcUaClientConfig config;
    // Port 1 is never contacted, because the settings are checked before any socket work.
    config.endpoint_url = "opc.tcp://127.0.0.1:1/";
    config.security_policy = "basic256sha256";
    config.security_mode = "sign";
    config.username = "user";
    config.password = "secret";
    ::testing::internal::CaptureStderr();
    auto r = opcua_connect(config);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    // All three refusals are gathered into one list instead of stopping at the first. The short
    // policy and mode names are expanded to the full URI and the mode name.
    const std::string list =
        "[\"Security policy http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 is not "
        "supported (only http://opcfoundation.org/UA/SecurityPolicy#None)\", \"Message security "
        "mode Sign is not supported (only None)\", \"User name identity is not supported without "
        "encryption: the password would be sent in the clear\"]";
    EXPECT_EQ(r.error(), "Failed to create client: " + list);
    // The log shows the endpoint, policy and mode, but never the password, as the next check
    // confirms.
    EXPECT_EQ(err,
              "[OPCUA-CLIENT] Connecting to opc.tcp://127.0.0.1:1/ "
              "(http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 / Sign)\n"
              "[OPCUA-CLIENT] Failed to create client: " +
                  list + "\n");
    EXPECT_EQ(err.find("secret"), std::string::npos);
    // A blank user name is no identity.
    config = OpcUaClientConfig{"opc.tcp://127.0.0.1:1/", "", "", " \t", "x"};
    ::testing::internal::CaptureStderr();
    r = opcua_connect(config);
    ::testing::internal::GetCapturedStderr();
    // rfind with position 0 checks that the error starts with the prefix.
    EXPECT_EQ(r.error().rfind("Failed to connect: ", 0), 0u) << r.error();
}

TEST(ScriptedServer, SilentCreateSessionTimesOutAfterOneWait) {
    t::UaScriptedServer server([](t::UaPeerConnection&, const t::UaRequest& r, int) {
        // Returning true without sending anything leaves CreateSession unanswered.
        return r.type_id == msg::CreateSessionRequest;  // never answered
    });
    OpcUaClientConfig config;
    config.endpoint_url = server.url();
    ConnectOptions options;
    // The 1s wait bounds the run; the measured time checked below shows the real wait, whatever
    // the text says.
    options.activation_wait = 1s;
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto r = opcua_connect(config, options);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Connection timeout after 10s \u2014 ensure server is reachable and the security "
              "policy/mode matches an endpoint it offers");
    EXPECT_NE(err.find("[OPCUA-CLIENT] Connection timeout after 10s\n"), std::string::npos);
    // The client sends exactly one CreateSession and does not retry.
    EXPECT_EQ(server.count(msg::CreateSessionRequest), 1);
    // One wait, and the loop was stopped rather than left waiting for its own time-out.
    EXPECT_LT(took, 4s);
}

TEST(ScriptedServer, RefusedActivationReportsTheSessionNotConnected) {
    t::UaScriptedServer server([](t::UaPeerConnection& c, const t::UaRequest& r, int) {
        if (r.type_id != msg::ActivateSessionRequest) return false;
        // A ServiceFault with a bad status answers ActivateSession, so the session never becomes
        // active.
        c.send_msg(r.request_id,
                   t::UaReply(msg::ServiceFault, r.request_handle, 0x80210000u).take());
        return true;
    });
    OpcUaClientConfig config;
    config.endpoint_url = server.url();
    ::testing::internal::CaptureStderr();
    auto r = opcua_connect(config, quick_options());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Connection failed \u2014 session reported not connected");
    EXPECT_NE(err.find("[OPCUA-CLIENT] wait_for_connection returned false\n"), std::string::npos);
    // The anonymous token names the policy id the endpoint listed.
    const auto activate = server.requests(msg::ActivateSessionRequest);
    ASSERT_EQ(activate.size(), 1u);
    // The raw body is searched for the policy id from the scripted endpoint list, so the anonymous
    // token must carry it.
    const std::string body(activate[0].body.begin(), activate[0].body.end());
    EXPECT_NE(body.find("anonymous-policy"), std::string::npos);
}

TEST(ScriptedServer, ACutAfterActivationShowsAsNotConnected) {
    // The handler is created before the server exists, so it reaches the server through this
    // pointer. The pointer is set before connecting, which is the only time the handler can run.
    t::UaScriptedServer* self = nullptr;
    t::UaScriptedServer server([&](t::UaPeerConnection& c, const t::UaRequest& r, int) {
        if (r.type_id != msg::ActivateSessionRequest) return false;
        // ActivateSession gets its normal answer, then hang_up drops the connection right after.
        c.answer(r, self->url());
        self->hang_up = true;
        return true;
    });
    self = &server;
    OpcUaClient client = connect_to(server);
    ASSERT_TRUE(client.session);
    // The test polls for up to 100 × 50ms = 5s for the client to notice the cut.
    for (int i = 0; i < 100 && client.session->connected(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(client.session->connected());
    // Once the channel is gone, a read fails with BadConnectionClosed.
    EXPECT_EQ(opcua_read(client, {node("ns=2;s=A")}).error(), "Read failed: BadConnectionClosed");
    opcua_disconnect(client);
}

TEST(ScriptedServer, LateAndAbortedRepliesEndOnlyTheirRequest) {
    // The first read is answered after its time-out, the second gets an abort chunk, the third
    // finds the first one's late answer ahead of its own.
    std::atomic<int> reads{0};
    // Holds the first read so the third call can answer it late, under its original request id.
    std::optional<t::UaRequest> late;
    t::UaScriptedServer server([&](t::UaPeerConnection& c, const t::UaRequest& r, int) {
        if (r.type_id != msg::ReadRequest) return false;
        switch (++reads) {
            case 1:
                // The first read is never answered here, so it runs into the 1s channel timeout.
                late = r;
                return true;
            case 2: {
                std::vector<std::uint8_t> abort_body;
                Encoder e(abort_body);
                e.u32(status::BadResponseTooLarge);
                e.string("too much");
                // The 'A' chunk type marks an abort that carries a status and a reason. It ends
                // only this request.
                c.send_msg(r.request_id, abort_body, 'A');
                return true;
            }
            default:
                // The late reply for the timed-out request arrives first. The client must drop it
                // and take 222 from the reply to its own request.
                reply_read(c, *late, {dv(Variant::signed_int(BuiltinType::Int32, 111))});
                reply_read(c, r, {dv(Variant::signed_int(BuiltinType::Int32, 222))});
                return true;
        }
    });
    ConnectOptions options = quick_options();
    options.channel.timeout = 1s;
    OpcUaClient client = connect_to(server, options);
    ASSERT_TRUE(client.session);
    EXPECT_EQ(opcua_read(client, {node("ns=2;s=A")}).error(), "Read failed: BadTimeout");
    EXPECT_EQ(opcua_read(client, {node("ns=2;s=A")}).error(), "Read failed: BadResponseTooLarge");
    auto third = opcua_read(client, {node("ns=2;s=A")});
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ((*third)[0].value, json(222));
    // None of the three failures closed the channel.
    EXPECT_TRUE(client.session->connected());
    opcua_disconnect(client);
}

TEST(ScriptedServer, HostileRepliesFailTheRequestAndCloseTheChannel) {
    // Each case answers the first Read with these bytes instead of a proper reply.
    using Bytes = std::vector<std::uint8_t>;
    // Every hand-built reply uses request handle 1.
    auto reply_body = [](std::uint32_t type, auto&& fields) {
        t::UaReply reply(type, 1);
        fields(reply.e());
        return reply.take();
    };
    // Encodes one result whose Variant is an array of one Variant, nested depth times, ending in a
    // single Int32 value 1. At depth 100 the decoder is expected to refuse the nesting rather than
    // recurse through it.
    auto nested_variants = [&](int depth) {
        return reply_body(msg::ReadResponse, [&](Encoder& e) {
            e.i32(1);
            e.u8(0x01);  // DataValue with a value
            for (int i = 0; i < depth; ++i) {
                e.u8(0x80 | 24);  // an array of one Variant
                e.i32(1);
            }
            e.u8(6);
            e.i32(1);
        });
    };
    // Each case gives the raw bytes to send and the error the first read must return.
    struct Case {
        const char* what;
        std::function<Bytes(t::UaPeerConnection&, const t::UaRequest&)> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"wrong reply type",
         [&](auto& c, auto& r) {
             // A WriteResponse sent for a Read request must be rejected by its type id.
             return c.msg_chunk(r.request_id, reply_body(msg::WriteResponse, [](Encoder& e) {
                                    e.null_array();
                                    e.null_array();
                                }));
         },
         "Read failed: BadDecodingError"},
        {"negative length",
         [&](auto& c, auto& r) {
             return c.msg_chunk(r.request_id,
                                reply_body(msg::ReadResponse, [](Encoder& e) { e.i32(-5); }));
         },
         "Read failed: BadDecodingError"},
        {"length past the end",
         [&](auto& c, auto& r) {
             return c.msg_chunk(r.request_id, reply_body(msg::ReadResponse, [](Encoder& e) {
                                    e.i32(1);
                                    e.u8(0x01);
                                    e.u8(12);
                                    e.i32(1000);  // a string of 1000 bytes that are not there
                                }));
         },
         "Read failed: BadDecodingError"},
        {"deep Variant nesting",
         [&](auto& c, auto& r) { return c.msg_chunk(r.request_id, nested_variants(100)); },
         "Read failed: BadDecodingError"},
        {"deep DiagnosticInfo nesting",
         [&](auto& c, auto& r) {
             return c.msg_chunk(r.request_id, reply_body(msg::ReadResponse, [](Encoder& e) {
                                    // No results, then one diagnostic info followed by 200 mask
                                    // bytes, which the case expects to be refused as too deep.
                                    e.i32(0);
                                    e.i32(1);
                                    for (int i = 0; i < 200; ++i) e.u8(0x40);
                                    e.u8(0);
                                }));
         },
         "Read failed: BadDecodingError"},
        {"unknown NodeId encoding",
         [&](auto& c, auto& r) {
             return c.msg_chunk(r.request_id, reply_body(msg::ReadResponse, [](Encoder& e) {
                                    e.i32(1);
                                    e.u8(0x01);
                                    e.u8(17);    // a NodeId variant
                                    e.u8(0x0F);  // with no such encoding
                                }));
         },
         "Read failed: BadDecodingError"},
        {"unknown message type",
         [](auto&, auto&) {
             // A valid-looking header with an unknown message type.
             return Bytes{'X', 'Y', 'Z', 'F', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         },
         "Read failed: BadDecodingError"},
        {"size below the header",
         [](auto&, auto&) { return Bytes{'M', 'S', 'G', 'F', 12, 0, 0, 0, 0, 0, 0, 0}; },
         "Read failed: BadDecodingError"},
        {"size past the receive buffer",
         [](auto&, auto&) { return Bytes{'M', 'S', 'G', 'F', 0, 0, 1, 0}; },
         "Read failed: BadTcpMessageTooLarge"},
        {"too many chunks",
         [](auto& c, auto& r) {
             // 300 intermediate 'C' chunks and no final one; the client gives up on chunk count
             // before the final could arrive.
             Bytes all;
             for (int i = 0; i < 300; ++i) {
                 auto chunk = c.msg_chunk(r.request_id, Bytes(4, 0), 'C');
                 all.insert(all.end(), chunk.begin(), chunk.end());
             }
             return all;
         },
         "Read failed: BadTcpMessageTooLarge"},
    };
    // Each case gets a fresh server and client, because every case ends with the channel closed.
    for (const auto& test : cases) {
        t::UaScriptedServer server([&](t::UaPeerConnection& c, const t::UaRequest& r, int) {
            if (r.type_id != msg::ReadRequest) return false;
            // The bytes go straight onto the socket, bypassing the peer's own framing.
            t::write_bytes(c.fd(), test.bytes(c, r));
            return true;
        });
        OpcUaClient client = connect_to(server);
        ASSERT_TRUE(client.session) << test.what;
        EXPECT_EQ(opcua_read(client, {node("ns=2;s=A")}).error(), test.error) << test.what;
        // Any of these replies closes the channel, so the next read fails at once with
        // BadConnectionClosed.
        EXPECT_FALSE(client.session->connected()) << test.what;
        EXPECT_EQ(opcua_read(client, {node("ns=2;s=A")}).error(),
                  "Read failed: BadConnectionClosed")
            << test.what;
        opcua_disconnect(client);
    }
}
