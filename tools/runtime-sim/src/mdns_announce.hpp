#pragma once
// The test runtime's mDNS announcement: one instance of "_brannox-runtime._tcp.local." with
// its port and the addresses 127.0.0.1 and ::1, announced at start and given to every query
// that asks for the type, the instance or its host. Meant for network namespaces of the tests.

#include <cstdint>
#include <memory>
#include <string>

#include "brannox/result.hpp"

namespace brannox::runtime_sim {

class MdnsAnnouncer {
  public:
    static Result<std::unique_ptr<MdnsAnnouncer>> start(std::string instance, std::uint16_t port);
    ~MdnsAnnouncer();

    struct Impl;

  private:
    explicit MdnsAnnouncer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brannox::runtime_sim
