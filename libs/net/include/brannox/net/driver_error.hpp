#pragma once
// The error of the connection-oriented field-bus clients (Modbus/TCP, S7, EtherNet/IP).
// Drivers print it inside their own operation prefix ("Modbus read: {}").

#include <cstdint>
#include <string>

namespace brannox {

struct DriverError {
    enum class Kind : std::uint8_t {
        ConnectionFailed = 0,
        Timeout = 1,
        ReadFailed = 2,
        WriteFailed = 3,
        NotConnected = 4,
        InvalidConfig = 5,
        ProtocolError = 6,
    };

    Kind kind = Kind::ProtocolError;
    std::string message;  // empty for NotConnected

    static DriverError connection_failed(std::string m) {
        return {Kind::ConnectionFailed, std::move(m)};
    }
    static DriverError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
    static DriverError read_failed(std::string m) { return {Kind::ReadFailed, std::move(m)}; }
    static DriverError write_failed(std::string m) { return {Kind::WriteFailed, std::move(m)}; }
    static DriverError not_connected() { return {Kind::NotConnected, {}}; }
    static DriverError invalid_config(std::string m) { return {Kind::InvalidConfig, std::move(m)}; }
    static DriverError protocol_error(std::string m) { return {Kind::ProtocolError, std::move(m)}; }

    // "Connection failed: ...", "Timeout: ...", ..., "Not connected".
    std::string text() const;

    friend bool operator==(const DriverError&, const DriverError&) = default;
};

}  // namespace brannox
