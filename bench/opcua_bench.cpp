// OPC UA client: decoding a Read reply of many values, reassembling a large reply from 8 KiB
// chunks, and a whole read of many nodes (one Read request) against the scripted UA-TCP server
// on loopback.

#include <benchmark/benchmark.h>

#include "brannox/opcua/opcua_client.hpp"
#include "brannox/testing/ua_peer.hpp"

using namespace brannox::opcua;
namespace t = brannox::testing;

namespace {

// A ReadResponse of n values, a third each Int32, Double and String.
std::vector<std::uint8_t> read_reply(int n) {
    t::UaReply reply(msg::ReadResponse, 1);
    // The count comes first, then the n values, and a null array closes the body.
    reply.e().i32(n);
    for (int i = 0; i < n; ++i) {
        DataValue dv;
        // i % 3 cycles the types: i = 0 gives Int32 0, i = 1 Double 0.5, i = 2 the String "value
        // 2", i = 3 Int32 3.
        switch (i % 3) {
            case 0:
                dv.value = Variant::signed_int(BuiltinType::Int32, i);
                break;
            case 1:
                dv.value = Variant::real(BuiltinType::Double, i * 0.5);
                break;
            default:
                dv.value = Variant::string("value " + std::to_string(i));
        }
        // Every value also carries a source timestamp, so decoding parses one DateTime per value
        // as well.
        dv.source_timestamp = now_datetime();
        reply.e().data_value(dv);
    }
    reply.e().null_array();
    return reply.take();
}

void BM_DecodeReadReply(benchmark::State& state) {
    // The body is built once, outside the timed loop, so only decode_read is measured.
    const auto body = read_reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = decode_read(body);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeReadReply)->Arg(1)->Arg(100)->Arg(10'000);

void BM_ReassembleChunks(benchmark::State& state) {
    // A 1 MiB reply in chunks of 8 KiB, as a server with the smallest buffer sends it.
    const std::vector<std::uint8_t> body(1u << 20, 0x5A);
    t::UaPeerConnection framer(-1);
    std::vector<std::uint8_t> stream;
    // Each payload leaves room for the symmetric header, so every chunk but the last totals 8192
    // bytes and the 1 MiB body takes ceil(1,048,576 / per_chunk) chunks.
    const std::size_t per_chunk = 8192 - kSymmetricHeaderSize;
    for (std::size_t at = 0; at < body.size(); at += per_chunk) {
        const std::size_t n = std::min(per_chunk, body.size() - at);
        // The last chunk is marked 'F' (final) and all others 'C', which tells the assembler when
        // the reply is whole.
        auto chunk = framer.msg_chunk(1, {body.begin() + at, body.begin() + at + n},
                                      at + n == body.size() ? 'F' : 'C');
        stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    for (auto _ : state) {
        // A fresh reader and assembler each iteration, so no state carries over between passes;
        // the framed stream is built once above.
        ChunkReader reader(8192);
        ReplyAssembler assembler(16u << 20, 4096);
        std::size_t pos = 0, whole = 0;
        while (pos < stream.size()) {
            // Only as many bytes as the reader asks for are fed, so the reader itself decides
            // where each read stops.
            const std::size_t n = std::min(reader.wanted(), stream.size() - pos);
            auto chunk = reader.append(std::span<const std::uint8_t>(stream).subspan(pos, n));
            pos += n;
            // No complete chunk yet, or an error: keep feeding bytes.
            if (!chunk.ok() || !*chunk) continue;
            auto secure = parse_secure_chunk(**chunk);
            auto done = assembler.add(*secure);
            // whole is set only once the assembler hands back the complete reply.
            if (done.ok() && *done) whole = (*done)->size();
        }
        benchmark::DoNotOptimize(whole);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReassembleChunks);

void BM_ReadNodesOverLoopback(benchmark::State& state) {
    t::UaScriptedServer server;
    OpcUaClientConfig config;
    config.endpoint_url = server.url();
    auto client = opcua_connect(config);
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    std::vector<OpcUaNode> nodes;
    for (int i = 0; i < state.range(0); ++i)
        nodes.push_back({"ns=2;s=Memory." + std::to_string(i), "n", ""});
    for (auto _ : state) {
        // One call per iteration, reading all n nodes in a single Read request.
        auto values = opcua_read(*client, nodes);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    opcua_disconnect(*client);
}
BENCHMARK(BM_ReadNodesOverLoopback)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
