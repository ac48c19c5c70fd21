/*
 * Builds the text shown for a DriverError by putting a fixed prefix for its kind in front of its
 * message.
 */
#include "brannox/net/driver_error.hpp"

namespace brannox {

std::string DriverError::text() const {
    switch (kind) {
        case Kind::ConnectionFailed:
            return "Connection failed: " + message;
        case Kind::Timeout:
            return "Timeout: " + message;
        case Kind::ReadFailed:
            return "Read failed: " + message;
        case Kind::WriteFailed:
            return "Write failed: " + message;
        // This kind ignores the message.
        case Kind::NotConnected:
            return "Not connected";
        case Kind::InvalidConfig:
            return "Invalid config: " + message;
        case Kind::ProtocolError:
            return "Protocol error: " + message;
    }
    // A kind value outside the listed ones gives the bare message.
    return message;
}

}  // namespace brannox
