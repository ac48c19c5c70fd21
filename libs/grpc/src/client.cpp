#include "brannox/grpc/client.hpp"

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

namespace brannox::rpc {

namespace {

using SystemClock = std::chrono::system_clock;

// Channel state changes and the calls' completions and time-outs are reported on a completion
// queue of our own, served by one thread for the whole process. (The library's callback calls
// run on a queue of the library's, whose reference count a connection dropping while calls
// complete could take below zero and abort the process.) The queue lives until the process
// ends: channels may still report to it while static objects are destroyed.
class EventQueue {
  public:
    static EventQueue& instance() {
        static EventQueue* queue = new EventQueue;
        return *queue;
    }
    grpc::CompletionQueue* cq() { return &cq_; }
    // A tag for an operation on the queue: `f(ok)` runs once, on the queue's thread.
    static void* tag(std::function<void(bool)> f) {
        return new std::function<void(bool)>(std::move(f));
    }
    // `f(true)` when the state left `last`, `f(false)` when the deadline passed first.
    void notify(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state last,
                SystemClock::time_point deadline, std::function<void(bool)> f) {
        channel->NotifyOnStateChange(last, deadline, &cq_, tag(std::move(f)));
    }

  private:
    EventQueue() {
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
    EventQueue::instance().notify(
        channel, state, deadline,
        [channel, deadline, done = std::move(done)](bool changed) mutable {
            if (!changed) return done(false);
            wait_settled(std::move(channel), deadline, true, std::move(done));
        });
}

bool uri_character_ok(unsigned char c) { return c > 0x20 && c != 0x7F; }

// The inside of an IPv6 literal's brackets: hexadecimal digits, colons and the dots of an
// embedded IPv4 address, at least one colon.
bool ipv6_literal_ok(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
}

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
    std::optional<std::string_view> port_text;
    if (authority.starts_with('[')) {
        // An IPv6 host goes to gRPC in its brackets.
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !ipv6_literal_ok(authority.substr(1, close - 1)))
            return fail("invalid URI");
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid URI");
            port_text = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    // Brackets anywhere but around an IPv6 host make no URI.
    const auto brackets = std::count_if(address.begin(), address.end(),
                                        [](char c) { return c == '[' || c == ']'; });
    if (brackets != (host.starts_with('[') ? 2 : 0)) return fail("invalid URI");
    std::string port = "80";
    if (port_text) {
        const std::string_view digits = *port_text;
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

void PlcRuntimeClient::wait_ready(std::function<void(bool)> done) const {
    // A channel that failed before would wait out its back-off first.
    if (impl_->channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE)
        grpc::experimental::ChannelResetConnectionBackoff(impl_->channel.get());
    wait_settled(impl_->channel, SystemClock::now() + impl_->settings.connect_timeout, false,
                 std::move(done));
}

namespace {

struct CallState {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer response;
    grpc::Status status;
    grpc::Alarm alarm;
    bool timed_out = false;  // set and read on the event queue's thread only
};

}  // namespace

template <typename T>
void PlcRuntimeClient::call(std::string_view path, std::string request, Done<T> done) const {
    auto impl = impl_;
    auto start = [impl, path = std::string(path), request = std::move(request),
                  done = std::move(done)](bool) mutable {
        auto st = std::make_shared<CallState>();
        auto& queue = EventQueue::instance();
        grpc::Slice slice(request);
        st->reader = impl->stub.PrepareUnaryCall(&st->context, path, grpc::ByteBuffer(&slice, 1),
                                                 queue.cq());
        // The time-out is ours, not a gRPC deadline: it cancels the call and reports itself.
        // It holds the call's state weakly: the state owns the alarm.
        std::weak_ptr<CallState> weak = st;
        st->alarm.Set(queue.cq(), SystemClock::now() + impl->settings.call_timeout,
                      EventQueue::tag([weak](bool fired) {
                          auto st = weak.lock();
                          if (!fired || !st) return;
                          st->timed_out = true;
                          st->context.TryCancel();
                      }));
        st->reader->StartCall();
        st->reader->Finish(
            &st->response, &st->status,
            EventQueue::tag([st, impl, done = std::move(done)](bool) {
                st->alarm.Cancel();
                const grpc::Status& s = st->status;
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
            }));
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
