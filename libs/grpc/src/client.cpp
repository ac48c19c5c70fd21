#include "brannox/grpc/client.hpp"

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <thread>

namespace brannox::rpc {

namespace {

using SystemClock = std::chrono::system_clock;

// Channel state changes are reported on a completion queue of their own, served by one thread
// for the whole process. It lives until the process ends: channels may still report to it while
// static objects are destroyed.
class StateWatcher {
  public:
    static StateWatcher& instance() {
        static StateWatcher* watcher = new StateWatcher;
        return *watcher;
    }
    // `f(true)` when the state left `last`, `f(false)` when the deadline passed first.
    void notify(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state last,
                SystemClock::time_point deadline, std::function<void(bool)> f) {
        auto* tag = new std::function<void(bool)>(std::move(f));
        channel->NotifyOnStateChange(last, deadline, &cq_, tag);
    }

  private:
    StateWatcher() {
        std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            while (cq_.Next(&tag, &ok)) {
                auto* f = static_cast<std::function<void(bool)>*>(tag);
                (*f)(ok);
                delete f;
            }
        }).detach();
    }
    grpc::CompletionQueue cq_;
};

// Waits until the channel is ready (`done(true)`), or has failed an attempt, or the deadline
// passed (`done(false)`). A failure seen before `attempted` is the previous attempt's and is
// waited out.
void wait_settled(std::shared_ptr<grpc::Channel> channel, SystemClock::time_point deadline,
                  bool attempted, std::function<void(bool)> done) {
    const auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return done(true);
    if (state == GRPC_CHANNEL_SHUTDOWN) return done(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && attempted) return done(false);
    if (SystemClock::now() >= deadline) return done(false);
    StateWatcher::instance().notify(
        channel, state, deadline,
        [channel, deadline, done = std::move(done)](bool changed) mutable {
            if (!changed) return done(false);
            wait_settled(std::move(channel), deadline, true, std::move(done));
        });
}

bool uri_character_ok(unsigned char c) { return c > 0x20 && c != 0x7F && c != '['; }

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

void add_metadata(RpcStatus& status,
                  const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
    for (auto& [name, value] : metadata) {
        // The status itself travels in these; they are not metadata of the reply.
        if (name == "grpc-status" || name == "grpc-message" || name == "grpc-status-details-bin")
            continue;
        status.metadata.emplace_back(std::string(name.data(), name.size()),
                                     std::string(value.data(), value.size()));
    }
}

}  // namespace

Result<std::string> channel_target(std::string_view address) {
    if (address.empty()) return fail("invalid URI");
    for (char c : address)
        if (!uri_character_ok(static_cast<unsigned char>(c))) return fail("invalid URI");
    const auto scheme_end = address.find("://");
    std::string_view scheme, rest = address;
    if (scheme_end != std::string_view::npos) {
        scheme = address.substr(0, scheme_end);
        rest = address.substr(scheme_end + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string port = "80";
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        const std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return fail("invalid URI");
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return fail("invalid URI");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return fail("invalid URI");
        port = std::to_string(value);
    }
    if (scheme != "http" || host.empty()) return fail("transport error");
    return "dns:///" + std::string(host) + ":" + port;
}

struct PlcRuntimeClient::Impl {
    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;
    ClientSettings settings;

    Impl(std::shared_ptr<grpc::Channel> ch, ClientSettings s)
        : channel(std::move(ch)), stub(channel), settings(s) {}
};

void PlcRuntimeClient::connect(std::string address, ClientSettings settings,
                               std::function<void(Result<PlcRuntimeClient>)> done) {
    auto target = channel_target(address);
    if (!target) return done(fail(target.error()));
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(settings.connect_timeout.count()));
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
    // A channel of its own: two clients for one address do not share a connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto impl = std::make_shared<Impl>(
        grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args), settings);
    const auto deadline = SystemClock::now() + settings.connect_timeout;
    wait_settled(impl->channel, deadline, true, [impl, done = std::move(done)](bool ready) {
        if (!ready) return done(fail("transport error"));
        done(PlcRuntimeClient(impl));
    });
}

namespace {

struct CallState {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    grpc::Alarm alarm;
    std::atomic<bool> timed_out{false};
};

}  // namespace

template <typename T>
void PlcRuntimeClient::call(std::string_view path, std::string request, Done<T> done) const {
    auto impl = impl_;
    auto start = [impl, path = std::string(path), request = std::move(request),
                  done = std::move(done)](bool) mutable {
        auto st = std::make_shared<CallState>();
        grpc::Slice slice(request);
        st->request = grpc::ByteBuffer(&slice, 1);
        // The time-out is ours, not a gRPC deadline: it cancels the call and reports itself.
        // It holds the call's state weakly: the state owns the alarm.
        std::weak_ptr<CallState> weak = st;
        st->alarm.Set(SystemClock::now() + impl->settings.call_timeout, [weak](bool fired) {
            auto st = weak.lock();
            if (!fired || !st) return;
            st->timed_out = true;
            st->context.TryCancel();
        });
        impl->stub.UnaryCall(
            &st->context, path, grpc::StubOptions(), &st->request, &st->response,
            [st, impl, done = std::move(done)](grpc::Status s) {
                st->alarm.Cancel();
                if (!s.ok()) {
                    RpcStatus status;
                    status.code = static_cast<int>(s.error_code());
                    if (st->timed_out && status.code == kCancelled) {
                        status.message = "Timeout expired";
                    } else {
                        status.message = s.error_message();
                        status.details = s.error_details();
                        add_metadata(status, st->context.GetServerInitialMetadata());
                        add_metadata(status, st->context.GetServerTrailingMetadata());
                    }
                    return done(unexpected(std::move(status)));
                }
                if (!st->response.Valid())
                    return done(
                        unexpected(RpcStatus{kInternal, "Missing response message.", {}, {}}));
                auto decoded = decode<T>(buffer_bytes(st->response));
                if (!decoded)
                    return done(unexpected(RpcStatus{kInternal, decoded.error(), {}, {}}));
                done(std::move(*decoded));
            });
    };
    // A channel that failed its last attempt waits out its back-off before trying again: a
    // runtime that was restarted would stay unreachable for that long. Try at once instead,
    // and give the attempt up to the connect time-out before the call goes ahead.
    if (impl->channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        grpc::experimental::ChannelResetConnectionBackoff(impl->channel.get());
        wait_settled(impl->channel, SystemClock::now() + impl->settings.connect_timeout, false,
                     std::move(start));
        return;
    }
    start(true);
}

void PlcRuntimeClient::deploy_program_rpc(std::string bytecode, std::string config_json,
                                          Done<DeployResponse> done) const {
    call<DeployResponse>(kDeployPath,
                         encode(DeployRequest{std::move(bytecode), std::move(config_json)}),
                         std::move(done));
}
void PlcRuntimeClient::start_runtime_rpc(std::string config_json, Done<RuntimeState> done) const {
    call<RuntimeState>(kStartPath, encode(StartRequest{std::move(config_json)}), std::move(done));
}
void PlcRuntimeClient::stop_runtime_rpc(Done<RuntimeState> done) const {
    call<RuntimeState>(kStopPath, {}, std::move(done));
}
void PlcRuntimeClient::step_runtime_rpc(Done<RuntimeState> done) const {
    call<RuntimeState>(kStepPath, {}, std::move(done));
}
void PlcRuntimeClient::force_variable_rpc(std::string name, VariableValue value,
                                          Done<ForceResponse> done) const {
    call<ForceResponse>(kForceVariablePath, encode(ForceRequest{std::move(name), std::move(value)}),
                        std::move(done));
}
void PlcRuntimeClient::grpc_force_bool(std::string name, bool value,
                                       Done<ForceResponse> done) const {
    force_variable_rpc(std::move(name), VariableValue::of_bool(value), std::move(done));
}
void PlcRuntimeClient::grpc_force_dint(std::string name, std::int32_t value,
                                       Done<ForceResponse> done) const {
    force_variable_rpc(std::move(name), VariableValue::of_dint(value), std::move(done));
}
void PlcRuntimeClient::grpc_force_real(std::string name, float value,
                                       Done<ForceResponse> done) const {
    force_variable_rpc(std::move(name), VariableValue::of_real(value), std::move(done));
}
void PlcRuntimeClient::grpc_force_string(std::string name, std::string value,
                                         Done<ForceResponse> done) const {
    force_variable_rpc(std::move(name), VariableValue::of_string(std::move(value)),
                       std::move(done));
}
void PlcRuntimeClient::grpc_unforce_variable(std::string name, Done<ForceResponse> done) const {
    call<ForceResponse>(kUnforceVariablePath, encode(UnforceRequest{std::move(name)}),
                        std::move(done));
}

}  // namespace brannox::rpc
