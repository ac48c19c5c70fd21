/*
 * Registers one callback generic service, so every method path reaches a Reactor. The Reactor
 * reads a single request message, logs the method and bytes into received_ under m_, asks the
 * script for a GrpcReply and answers from it. The script runs while m_ is held, so calls are
 * scripted one at a time, and a script that called received() would block forever on the
 * non-recursive mutex. A Reactor deletes itself in OnDone, and finished_ lets Finish run once,
 * whichever of the reply, the client's half-close or a cancellation comes first.
 */
#pragma once
// A scripted gRPC server on 127.0.0.1 for the client's tests: it serves any method path and
// answers each call as the script says (any bytes, no message at all, a status with details and
// metadata, or no answer until the call is cancelled), and records what it received.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brannox::testing {

// The factories set kind and the one field that kind uses; a test adds metadata pairs to the
// returned value afterwards.
struct GrpcReply {
    enum class Kind { Message, NoMessage, Status, Stall } kind = Kind::Message;
    std::string bytes;                       // Message
    grpc::Status status = grpc::Status::OK;  // Status
    std::vector<std::pair<std::string, std::string>> initial_metadata;
    std::vector<std::pair<std::string, std::string>> trailing_metadata;

    static GrpcReply message(std::string b) { return {Kind::Message, std::move(b), {}, {}, {}}; }
    static GrpcReply no_message() { return {Kind::NoMessage, {}, {}, {}, {}}; }
    static GrpcReply with_status(grpc::Status s) {
        return {Kind::Status, {}, std::move(s), {}, {}};
    }
    static GrpcReply stall() { return {Kind::Stall, {}, {}, {}, {}}; }
};

class ScriptedGrpcServer {
  public:
    using Script = std::function<GrpcReply(const std::string& method, const std::string& request)>;

    // Port 0 lets the system pick a free port, and AddListeningPort writes the bound port into
    // port_ once BuildAndStart succeeds. service_ is registered by address, so it must outlive
    // server_, which the destructor's shutdown() ensures before any member is destroyed.
    explicit ScriptedGrpcServer(Script script, int port = 0)
        : service_(this), script_(std::move(script)) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                                 grpc::InsecureServerCredentials(), &port_);
        builder.RegisterCallbackGenericService(&service_);
        server_ = builder.BuildAndStart();
    }
    ~ScriptedGrpcServer() { shutdown(); }
    ScriptedGrpcServer(const ScriptedGrpcServer&) = delete;
    ScriptedGrpcServer& operator=(const ScriptedGrpcServer&) = delete;

    void shutdown() {
        // After the two-second deadline gRPC cancels calls still open, so a Stall reply ends in
        // OnCancel instead of holding up teardown; the reset makes a second call do nothing.
        if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        server_.reset();
    }
    int port() const { return port_; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::pair<std::string, std::string>> received() {
        std::lock_guard lk(m_);
        return received_;
    }

  private:
    class Reactor : public grpc::ServerGenericBidiReactor {
      public:
        Reactor(ScriptedGrpcServer* owner, grpc::GenericCallbackServerContext* ctx)
            : owner_(owner), ctx_(ctx) {
            // Only one read is ever started: the first message decides the reply, and later
            // messages are never read.
            StartRead(&request_);
        }
        void OnReadDone(bool ok) override {
            // The client closed its side without sending a message, so the call ends OK and
            // neither received_ nor the script sees it.
            if (!ok) return finish(grpc::Status::OK);
            std::string bytes;
            std::vector<grpc::Slice> slices;
            (void)request_.Dump(&slices);
            // A ByteBuffer may hold several slices; joining them in order gives the exact request
            // bytes.
            for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
            GrpcReply reply;
            {
                std::lock_guard lk(owner_->m_);
                owner_->received_.emplace_back(ctx_->method(), bytes);
                reply = owner_->script_(ctx_->method(), bytes);
            }
            // Metadata is added before any Write or Finish, so it is sent with the reply.
            for (auto& [k, v] : reply.initial_metadata) ctx_->AddInitialMetadata(k, v);
            for (auto& [k, v] : reply.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
            switch (reply.kind) {
                case GrpcReply::Kind::Message: {
                    grpc::Slice slice(reply.bytes);
                    // response_ is a member because the write runs asynchronously and needs the
                    // buffer until it completes.
                    response_ = grpc::ByteBuffer(&slice, 1);
                    // The exchange claims the single finish; if OnCancel already finished the
                    // call, nothing is written.
                    if (!finished_.exchange(true))
                        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
                    break;
                }
                case GrpcReply::Kind::NoMessage:
                    finish(grpc::Status::OK);
                    break;
                case GrpcReply::Kind::Status:
                    finish(reply.status);
                    break;
                case GrpcReply::Kind::Stall:
                    break;  // until OnCancel
            }
        }
        // Runs on any cancellation of the call, including server shutdown; finish() leaves an
        // already finished call alone.
        void OnCancel() override { finish(grpc::Status::CANCELLED); }
        // OnDone is the reactor's last callback, so this delete is the only release of what
        // CreateReactor allocated.
        void OnDone() override { delete this; }

      private:
        void finish(const grpc::Status& s) {
            if (!finished_.exchange(true)) Finish(s);
        }
        ScriptedGrpcServer* owner_;
        grpc::GenericCallbackServerContext* ctx_;
        // Atomic because OnCancel and OnReadDone may run on different threads.
        std::atomic<bool> finished_{false};
        grpc::ByteBuffer request_, response_;
    };

    class Service : public grpc::CallbackGenericService {
      public:
        explicit Service(ScriptedGrpcServer* owner) : owner_(owner) {}
        grpc::ServerGenericBidiReactor* CreateReactor(
            grpc::GenericCallbackServerContext* ctx) override {
            // One new reactor per call, handed to gRPC, which calls OnDone when the call is over.
            return new Reactor(owner_, ctx);
        }

      private:
        ScriptedGrpcServer* owner_;
    };

    Service service_;
    Script script_;
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> received_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

}  // namespace brannox::testing
