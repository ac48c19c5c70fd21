#pragma once
// The client of a remote runtime's gRPC service: one HTTP/2 channel (cleartext) to one address,
// through which the six unary methods are called by their paths with hand-encoded messages.
//
// Nothing here blocks its caller: connecting and every call complete through a callback, which
// runs on the clients' one event thread (shared by every client of the process) and must not
// block it. A copy of a client is cheap and shares
// the channel; the channel reconnects by itself when its connection is lost.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/grpc/messages.hpp"
#include "brannox/result.hpp"

namespace brannox::rpc {

// A gRPC status as the call ended with it: the code (the published numbering, 0 to 16), the
// status message, the details bytes and the response metadata (initial, then trailing).
struct RpcStatus {
    int code = 0;
    std::string message;
    std::string details;
    std::vector<std::pair<std::string, std::string>> metadata;
};

inline constexpr int kCancelled = 1;
inline constexpr int kUnknown = 2;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;

// "FailedPrecondition": the code's name without separators ("Unknown" for a number outside the
// list).
const char* status_code_name(int code);
// status: FailedPrecondition, message: "not running", details: b"", metadata: {}
// Texts are quoted with escapes (bytes that are not UTF-8 as \xNN), the details as a byte string.
std::string status_display(const RpcStatus& status);

template <typename T>
using RpcResult = Result<T, RpcStatus>;

struct ClientSettings {
    // Establishing the connection; also the least back-off between attempts, so that a peer
    // that refused once is tried again within this time rather than after gRPC's 20 seconds.
    std::chrono::milliseconds connect_timeout{5000};
    // Every call, from handing the request over until the response.
    std::chrono::milliseconds call_timeout{30000};
};

class PlcRuntimeClient {
  public:
    template <typename T>
    using Done = std::function<void(RpcResult<T>)>;

    // Checks `address` ("http://host:port", an IPv6 host in brackets), opens the channel and
    // waits until it is ready.
    // Errors: "invalid URI" for a text that is not a URI (blanks, control characters, brackets
    // other than around an IPv6 host, a bad port), "transport error" for anything else (another
    // scheme, no host, refused, no answer within the connect time-out). Neither sends anything for a bad address.
    static void connect(std::string address, ClientSettings settings,
                        std::function<void(Result<PlcRuntimeClient>)> done);

    // Waits until the connection can take a request, opening a new one when it was lost:
    // `done(true)`, or `done(false)` after a failed attempt or the connect time-out.
    void wait_ready(std::function<void(bool)> done) const;

    void deploy_program_rpc(std::string bytecode, std::string config_json,
                            Done<DeployResponse> done) const;
    void start_runtime_rpc(std::string config_json, Done<RuntimeState> done) const;
    void stop_runtime_rpc(Done<RuntimeState> done) const;
    void step_runtime_rpc(Done<RuntimeState> done) const;
    void force_variable_rpc(std::string name, VariableValue value, Done<ForceResponse> done) const;
    void grpc_force_bool(std::string name, bool value, Done<ForceResponse> done) const;
    void grpc_force_dint(std::string name, std::int32_t value, Done<ForceResponse> done) const;
    void grpc_force_real(std::string name, float value, Done<ForceResponse> done) const;
    void grpc_force_string(std::string name, std::string value, Done<ForceResponse> done) const;
    void grpc_unforce_variable(std::string name, Done<ForceResponse> done) const;

    // Whether two handles share one channel.
    bool same_channel(const PlcRuntimeClient& other) const { return impl_ == other.impl_; }

    struct Impl;

  private:
    explicit PlcRuntimeClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    template <typename T>
    void call(std::string_view path, std::string request, Done<T> done) const;

    std::shared_ptr<Impl> impl_;
};

// The target that gRPC takes for a checked address ("dns:///host:port"), or the transport error
// text; exposed for tests.
Result<std::string> channel_target(std::string_view address);

}  // namespace brannox::rpc
