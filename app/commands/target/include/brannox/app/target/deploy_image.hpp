#pragma once
// The deploy image: the compact form in which a compiled program travels to a remote runtime over
// HTTP. A 24-byte header ("BNX1", version 1, four counts), 6-byte instruction records, 5-byte
// variable records, names and texts cut to 31 bytes, 10-byte I/O entries and a trailing CRC-32
// (reflected polynomial 0xEDB88320, initial value 0, no final inversion). Little-endian
// throughout. Shared with the test runtime, which reads it back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::app::target {

// "BNX1" as a number whose most significant byte is 'B'.
inline constexpr std::uint32_t kDeployMagic = 0x424E5831;
inline constexpr std::uint16_t kDeployVersion = 1;
inline constexpr std::size_t kDeployHeaderSize = 24;
inline constexpr std::size_t kMaxDeployText = 31;
// String-table indexes are 16-bit in the variable records' lookup.
inline constexpr std::size_t kMaxDeployStrings = 65536;

// Binds a program variable to a device channel.
struct DeployIoEntry {
    std::uint32_t variable_index = 0;
    std::uint8_t direction = 1;  // 0 input, 1 output
    std::uint8_t protocol = 0;   // 0 none, 1 modbus, 2 s7, 3 enip, 4 gpio, 5 mqtt, 6 opcua
    std::uint32_t channel = 0;
    friend bool operator==(const DeployIoEntry&, const DeployIoEntry&) = default;
};

std::uint32_t deploy_crc32(std::span<const std::uint8_t> bytes);

// The image of `program` with `io_entries`. Fails only with "the program references more than
// 65536 strings", before anything is written.
Result<std::vector<std::uint8_t>> build_deploy_image(const stc::CompiledProgram& program,
                                                     const std::vector<DeployIoEntry>& io_entries);

// An image read back, for the test runtime: what the image carries of the program (no name,
// POU table or line map; the string table as the name constants; texts as cut to 31 bytes).
struct DeployedProgram {
    stc::CompiledProgram program;
    std::vector<DeployIoEntry> io_entries;
};
// Checks the magic, the version, the counts against the length, the CRC and every opcode; the
// error is the reason ("bad magic", "bad crc", ...).
Result<DeployedProgram> read_deploy_image(std::span<const std::uint8_t> image);

}  // namespace brannox::app::target
