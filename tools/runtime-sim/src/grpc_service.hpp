#pragma once
// The test runtime's gRPC road: the generated service of plc_runtime.PlcRuntime on 127.0.0.1,
// each call carried out by the engine on the runtime's thread. Deployments arrive in the
// program's compact binary encoding, read back with its bounds-checked decoder.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "brannox/result.hpp"
#include "brannox/runtime_sim/engine.hpp"

namespace brannox::runtime_sim {

class GrpcService {
  public:
    using Post = std::function<void(std::function<void()>)>;
    using Log = std::function<void(nlohmann::json)>;

    // `engine` is used only inside functions given to `post`.
    static Result<std::unique_ptr<GrpcService>> start(std::uint16_t port, SimEngine& engine,
                                                      Post post, Log log);
    ~GrpcService();
    std::uint16_t port() const;
    // The next call of `method` ("ForceVariable", ...) answers as scripted: "stall" (no answer
    // until the caller gives up), "refuse" (a FailedPrecondition status with `error`), or
    // "fail" (success false with `error` as the runtime's message).
    void script(const std::string& method, const std::string& reply, const std::string& error);

    struct Impl;

  private:
    explicit GrpcService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brannox::runtime_sim
