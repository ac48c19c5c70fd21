// The runtime service as generated, served from a process of its own for the client's tests:
// Step answers its count of steps so far. A test that stops a runtime and starts it again on
// the same port runs it here, so the server's shutdown and the client's reconnection share no
// state of the gRPC library in one process.
// Usage: grpc_counting_peer PORT (0: any free port). Prints "listening PORT", serves until its
// standard input closes.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "plc_runtime.grpc.pb.h"

namespace {

class CountingRuntime final : public plc_runtime::PlcRuntime::Service {
  public:
    grpc::Status Step(grpc::ServerContext*, const plc_runtime::EmptyRequest*,
                      plc_runtime::RuntimeState* out) override {
        out->set_status(++steps_);
        return grpc::Status::OK;
    }

  private:
    std::atomic<int> steps_{0};
};

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 0;
    CountingRuntime service;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                       &port);
    b.RegisterService(&service);
    auto server = b.BuildAndStart();
    if (!server || port == 0) return 1;
    std::printf("listening %d\n", port);
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}
