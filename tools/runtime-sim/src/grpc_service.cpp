/*
 * Serves the plc_runtime gRPC calls for the simulator. Each handler logs its request as JSON with
 * a hex dump, then either answers from a one-shot script or posts its work to the engine's thread
 * through `post`. A Call reactor couples the two sides: it finishes on whichever comes first, the
 * posted work or a cancellation, and deletes itself once both gRPC and the posted work have
 * released it. Scripts sit in a mutex-guarded map keyed by method name. The free helpers convert
 * values between protobuf, PlcValue and log JSON.
 */
#include "grpc_service.hpp"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "brannox/stc/binary.hpp"
#include "plc_runtime.grpc.pb.h"

namespace brannox::runtime_sim {

namespace pb = plc_runtime;

namespace {

// Writes two lower-case digits per byte and stops after `limit` bytes, so the default caps the
// text at 8192 characters. For example, the bytes 0x1f 0xa0 give "1fa0".
std::string hex(const std::string& bytes, std::size_t limit = 4096) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One scripted answer: `reply` picks the behaviour that serve checks for ("stall", "refuse" or
// "fail"), and `error` is the text those replies carry.
struct Script {
    std::string reply;
    std::string error;
};

// One call's reactor. The engine fills the response on the runtime's thread while the caller
// may give up at any time: whichever comes first finishes the call, and the reactor lives until
// both gRPC and the posted work are done with it.
class Call : public grpc::ServerUnaryReactor {
  public:
    // Two references when work is posted (the posted task and gRPC's OnDone) and one when nothing
    // is posted, so whichever releases last deletes the reactor.
    explicit Call(bool posted) : refs_(posted ? 2 : 1) {}
    // Runs `fill` and finishes with `status`, unless the call was cancelled already.
    template <typename F>
    void complete(F fill) {
        {
            // The flag makes Finish run once: if OnCancel finished first, `fill` is not run at all
            // and the response is left untouched.
            std::lock_guard lk(m_);
            if (!finished_) {
                finished_ = true;
                Finish(fill());
            }
        }
        // Released outside the lock because release may delete this object, mutex included.
        release();
    }
    // Runs on a gRPC thread when the client cancels or its deadline passes. It is the only way a
    // stalled call, which posts nothing, ever finishes.
    void OnCancel() override {
        std::lock_guard lk(m_);
        if (finished_) return;
        finished_ = true;
        Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { release(); }

  private:
    void release() {
        // The decrement is atomic because the posted work and gRPC release from different threads;
        // exactly one caller sees zero.
        if (--refs_ == 0) delete this;
    }
    std::mutex m_;
    bool finished_ = false;
    std::atomic<int> refs_;
};

// Sets `ok` to false and returns a default value when no oneof member is set. INT, BYTE and WORD
// are narrowed, so out-of-range input keeps only its low bits: an int_value of 65537 becomes 1.
rt::PlcValue plc_value(const pb::VariableValue& v, bool& ok) {
    ok = true;
    switch (v.value_case()) {
        case pb::VariableValue::kBoolValue:
            return rt::PlcValue::Bool(v.bool_value());
        case pb::VariableValue::kIntValue:
            return rt::PlcValue::Int(static_cast<std::int16_t>(v.int_value()));
        case pb::VariableValue::kDintValue:
            return rt::PlcValue::Dint(v.dint_value());
        case pb::VariableValue::kRealValue:
            return rt::PlcValue::Real(v.real_value());
        case pb::VariableValue::kStringValue:
            return rt::PlcValue::String(v.string_value());
        case pb::VariableValue::kByteValue:
            return rt::PlcValue::Byte(static_cast<std::uint8_t>(v.byte_value()));
        case pb::VariableValue::kWordValue:
            return rt::PlcValue::Word(static_cast<std::uint16_t>(v.word_value()));
        case pb::VariableValue::kTimeValue:
            return rt::PlcValue::Time(v.time_value());
        case pb::VariableValue::kDwordValue:
            return rt::PlcValue::Dword(v.dword_value());
        case pb::VariableValue::VALUE_NOT_SET:
            break;
    }
    ok = false;
    return {};
}

// Keys the value by its oneof member's name for the log; an unset value logs as an empty object.
nlohmann::json value_json(const pb::VariableValue& v) {
    switch (v.value_case()) {
        case pb::VariableValue::kBoolValue:
            return {{"bool_value", v.bool_value()}};
        case pb::VariableValue::kIntValue:
            return {{"int_value", v.int_value()}};
        case pb::VariableValue::kDintValue:
            return {{"dint_value", v.dint_value()}};
        case pb::VariableValue::kRealValue:
            return {{"real_value", v.real_value()}};
        case pb::VariableValue::kStringValue:
            return {{"string_value", v.string_value()}};
        case pb::VariableValue::kByteValue:
            return {{"byte_value", v.byte_value()}};
        case pb::VariableValue::kWordValue:
            return {{"word_value", v.word_value()}};
        case pb::VariableValue::kTimeValue:
            return {{"time_value", v.time_value()}};
        case pb::VariableValue::kDwordValue:
            return {{"dword_value", v.dword_value()}};
        case pb::VariableValue::VALUE_NOT_SET:
            break;
    }
    return nlohmann::json::object();
}

// String and Enum both go out as string_value via text(); any other kind leaves `out` with no
// member set.
void fill_value(pb::VariableValue& out, const rt::PlcValue& v) {
    using K = stc::ValueKind;
    switch (v.kind()) {
        case K::Bool:
            out.set_bool_value(v.as_bool());
            break;
        case K::Byte:
            out.set_byte_value(v.as_byte());
            break;
        case K::Int:
            out.set_int_value(v.as_int());
            break;
        case K::Dint:
            out.set_dint_value(v.as_dint());
            break;
        case K::Real:
            out.set_real_value(v.as_real());
            break;
        case K::Time:
            out.set_time_value(v.as_time());
            break;
        case K::Word:
            out.set_word_value(v.as_word());
            break;
        case K::Dword:
            out.set_dword_value(v.as_dword());
            break;
        case K::String:
        case K::Enum:
            out.set_string_value(v.text());
            break;
        default:
            break;
    }
}

}  // namespace

// `m` guards only `scripts`, which GrpcService::script writes while handlers read them on gRPC
// threads.
struct GrpcService::Impl final : pb::PlcRuntime::CallbackService {
    SimEngine& engine;
    Post post;
    Log log;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
    std::mutex m;
    std::map<std::string, Script> scripts;

    Impl(SimEngine& e, Post p, Log l) : engine(e), post(std::move(p)), log(std::move(l)) {}

    // Erases the entry as it returns a copy, so a script affects only the next call of its method.
    std::optional<Script> take_script(const std::string& method) {
        std::lock_guard lk(m);
        auto it = scripts.find(method);
        if (it == scripts.end()) return std::nullopt;
        Script s = it->second;
        scripts.erase(it);
        return s;
    }

    // A non-empty `error` replaces the engine's own error text. The stats are copied once, so all
    // cycle figures come from one snapshot.
    void fill_state(pb::RuntimeState& out, const std::string& error = {}) {
        const auto s = engine.stats();
        out.set_status(engine.state_code());
        out.set_cycle_count(s.cycle_count);
        out.set_last_cycle_ms(s.last_cycle_ms);
        out.set_avg_cycle_ms(s.avg_cycle_ms);
        out.set_max_cycle_ms(s.max_cycle_ms);
        out.set_error_message(!error.empty() ? error : engine.error_text());
    }

    // Logs the request, applies a script, or hands `work` (which yields the status) to the
    // engine's thread.
    template <typename Req, typename Work>
    grpc::ServerUnaryReactor* serve(const char* method, const Req& request, nlohmann::json entry,
                                    Work work, std::function<void(const std::string&)> fail_with) {
        entry["event"] = "grpc";
        entry["method"] = method;
        // The request is serialized again for the log, so the dump shows it re-encoded, capped at
        // 4096 bytes.
        entry["hex"] = hex(request.SerializeAsString());
        log(entry);
        auto script = take_script(method);
        // A stalled call posts nothing. Its reactor holds gRPC's reference only, and OnCancel
        // finishes it when the caller gives up.
        if (script && script->reply == "stall") return new Call(false);
        auto* call = new Call(true);
        post([call, script, work = std::move(work), fail_with = std::move(fail_with)]() mutable {
            call->complete([&]() -> grpc::Status {
                // "refuse" answers FAILED_PRECONDITION with the scripted error and leaves the
                // response empty.
                if (script && script->reply == "refuse")
                    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, script->error);
                // "fail" lets the handler's fail_with write the error into the response and still
                // ends with OK. `work` is skipped, so the engine is untouched.
                if (script && script->reply == "fail") {
                    fail_with(script->error);
                    return grpc::Status::OK;
                }
                work();
                return grpc::Status::OK;
            });
        });
        return call;
    }

    // On a decode failure the answer carries success false, the decoder's message and the current
    // state. Otherwise the program is loaded and the answer carries the state after loading.
    grpc::ServerUnaryReactor* Deploy(grpc::CallbackServerContext*, const pb::DeployRequest* req,
                                     pb::DeployResponse* resp) override {
        return serve(
            "Deploy", *req,
            {{"bytes", req->bytecode().size()}, {"config_json", req->config_json()}},
            [this, req, resp] {
                const auto& code = req->bytecode();
                auto program = stc::decode_program_binary(
                    std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
                if (!program) {
                    resp->set_success(false);
                    resp->set_error_message("Invalid bytecode: " + program.error());
                    fill_state(*resp->mutable_new_state());
                    return;
                }
                // Slot names go only into the JSON passed to engine.load alongside the program.
                nlohmann::json names = nlohmann::json::array();
                for (const auto& s : program->variable_slots) names.push_back(s.name);
                // Parsed without exceptions: "{bad" yields a discarded value, passed on as null,
                // while "{}" passes as an empty object.
                auto mappings = nlohmann::json::parse(req->config_json(), nullptr, false);
                engine.load(std::move(*program),
                            {{"event", "deploy"},
                             {"transport", "grpc"},
                             {"bytes", code.size()},
                             {"variables", std::move(names)},
                             {"config", mappings.is_discarded() ? nullptr : mappings}});
                resp->set_success(true);
                fill_state(*resp->mutable_new_state());
            },
            [resp](const std::string& e) {
                resp->set_success(false);
                resp->set_error_message(e);
            });
    }

    grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext*, const pb::StartRequest* req,
                                    pb::RuntimeState* resp) override {
        return serve(
            "Start", *req, {{"config_json", req->config_json()}},
            [this, req, resp] {
                auto config = nlohmann::json::parse(req->config_json(), nullptr, false);
                // The scan cycle defaults to 10. Only an unsigned integer replaces it, so
                // {"scan_cycle_ms": 5} gives 5, while "5", -5 or 2.5 keep 10.
                std::uint32_t cycle = 10;
                if (config.is_object() && config.contains("scan_cycle_ms") &&
                    config["scan_cycle_ms"].is_number_unsigned())
                    cycle = config["scan_cycle_ms"].get<std::uint32_t>();
                // With nothing loaded the call still ends with OK status; the state then carries
                // "No program deployed" as its error message.
                if (!engine.loaded()) return fill_state(*resp, "No program deployed");
                engine.start(cycle);
                fill_state(*resp);
            },
            [this, resp](const std::string& e) { fill_state(*resp, e); });
    }

    grpc::ServerUnaryReactor* Stop(grpc::CallbackServerContext*, const pb::EmptyRequest* req,
                                   pb::RuntimeState* resp) override {
        return serve(
            "Stop", *req, {},
            [this, resp] {
                engine.stop();
                fill_state(*resp);
            },
            [this, resp](const std::string& e) { fill_state(*resp, e); });
    }

    grpc::ServerUnaryReactor* Step(grpc::CallbackServerContext*, const pb::EmptyRequest* req,
                                   pb::RuntimeState* resp) override {
        return serve(
            "Step", *req, {},
            [this, resp] {
                if (!engine.loaded()) return fill_state(*resp, "No program deployed");
                engine.step();
                fill_state(*resp);
            },
            [this, resp](const std::string& e) { fill_state(*resp, e); });
    }

    // An unknown name leaves `current` unset. `forced` picks the quality string, and the timestamp
    // is wall-clock microseconds since the epoch.
    void fill_current(pb::ForceResponse& resp, const std::string& name, bool forced) {
        auto v = engine.variable(name);
        if (!v) return;
        auto* cur = resp.mutable_current();
        cur->set_name(name);
        cur->set_type_name(v->first);
        fill_value(*cur->mutable_current(), v->second);
        cur->set_quality(forced ? "forced" : "good");
        cur->set_timestamp_us(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
    }

    grpc::ServerUnaryReactor* ForceVariable(grpc::CallbackServerContext*,
                                            const pb::ForceRequest* req,
                                            pb::ForceResponse* resp) override {
        nlohmann::json entry = {{"name", req->name()}, {"value", value_json(req->value())}};
        return serve(
            "ForceVariable", *req, std::move(entry),
            [this, req, resp] {
                bool ok = false;
                auto value = plc_value(req->value(), ok);
                // A request without a value answers with success left false and no engine call.
                if (!ok) {
                    resp->set_error_message("No value given");
                    return;
                }
                // A failed force still reports the variable's current value, with quality "good"
                // if the variable exists.
                auto r = engine.force(req->name(), std::move(value));
                resp->set_success(r.ok());
                if (!r) resp->set_error_message(r.error());
                fill_current(*resp, req->name(), r.ok());
            },
            [resp](const std::string& e) { resp->set_error_message(e); });
    }

    grpc::ServerUnaryReactor* UnforceVariable(grpc::CallbackServerContext*,
                                              const pb::UnforceRequest* req,
                                              pb::ForceResponse* resp) override {
        return serve(
            "UnforceVariable", *req, {{"name", req->name()}},
            [this, req, resp] {
                // Reports success whatever the engine did with the name.
                engine.unforce(req->name());
                resp->set_success(true);
                fill_current(*resp, req->name(), false);
            },
            [resp](const std::string& e) { resp->set_error_message(e); });
    }
};

GrpcService::GrpcService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits up to one second for calls in flight, then cancels the rest, which reaches stalled calls
// through OnCancel.
GrpcService::~GrpcService() {
    if (impl_->server)
        impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

Result<std::unique_ptr<GrpcService>> GrpcService::start(std::uint16_t port, SimEngine& engine,
                                                        Post post, Log log) {
    auto impl = std::make_unique<Impl>(engine, std::move(post), std::move(log));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &impl->port);
    builder.RegisterService(impl.get());
    impl->server = builder.BuildAndStart();
    if (!impl->server || impl->port == 0)
        return fail("cannot serve gRPC on 127.0.0.1:" + std::to_string(port));
    return std::unique_ptr<GrpcService>(new GrpcService(std::move(impl)));
}

std::uint16_t GrpcService::port() const { return static_cast<std::uint16_t>(impl_->port); }

void GrpcService::script(const std::string& method, const std::string& reply,
                         const std::string& error) {
    std::lock_guard lk(impl_->m);
    impl_->scripts[method] = Script{reply, error};
}

}  // namespace brannox::runtime_sim
