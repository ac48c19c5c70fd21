// What the I/O driver tests share: addresses written briefly, values as texts, and a driver made
// through the factory as the I/O manager makes it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brannox/io/io_manager.hpp"
#include "brannox/stc/value.hpp"

namespace brannox::io::test_support {

inline IoAddress addr(IoArea area, IoSize size, std::uint64_t index,
                      std::optional<std::uint64_t> bit = std::nullopt) {
    return IoAddress{bit, index, area, size};
}
inline IoAddress mw(std::uint64_t n) { return addr(IoArea::Memory, IoSize::Word, n); }
inline IoAddress qw(std::uint64_t n) { return addr(IoArea::Output, IoSize::Word, n); }

inline std::vector<std::string> texts(const std::vector<stc::PlcValue>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(stc::plc_value_debug_text(v));
    return out;
}

// A driver from the factory for `protocol` on 127.0.0.1:port, with `configure` setting the rest;
// a refusal fails the test and gives nullptr.
template <typename Configure>
std::unique_ptr<IoDriver> factory_driver(const std::string& protocol, std::uint16_t port,
                                         Configure&& configure) {
    DriverConfig c;
    c.protocol = protocol;
    c.host = "127.0.0.1";
    c.port = port;
    configure(c);
    auto r = create_driver(c);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(*r) : nullptr;
}
inline std::unique_ptr<IoDriver> factory_driver(const std::string& protocol, std::uint16_t port) {
    return factory_driver(protocol, port, [](DriverConfig&) {});
}

}  // namespace brannox::io::test_support
