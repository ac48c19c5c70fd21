#pragma once
// Looks at a test server's registers through libmodbus, an implementation independent of ours.
// Empty results (or -1) when libmodbus is not available or the read fails.

#include <cstdint>
#include <vector>
#ifdef BRANNOX_HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace brannox::testing {

inline std::vector<std::uint16_t> peek_holding(std::uint16_t port, int address, int count) {
    std::vector<std::uint16_t> regs;
#ifdef BRANNOX_HAVE_LIBMODBUS
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    regs.resize(static_cast<std::size_t>(count));
    bool ok = ctx && modbus_connect(ctx) == 0 &&
              modbus_read_registers(ctx, address, count, regs.data()) == count;
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    if (!ok) regs.clear();
#else
    (void)port, (void)address, (void)count;
#endif
    return regs;
}

inline int peek_coil(std::uint16_t port, int address) {
#ifdef BRANNOX_HAVE_LIBMODBUS
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    std::uint8_t bit = 0;
    bool ok = ctx && modbus_connect(ctx) == 0 && modbus_read_bits(ctx, address, 1, &bit) == 1;
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    return ok ? bit : -1;
#else
    (void)port, (void)address;
    return -1;
#endif
}

}  // namespace brannox::testing
