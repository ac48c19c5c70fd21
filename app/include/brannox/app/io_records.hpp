/*
 * Declares the I/O configuration records and tells the record reader how to fill each one from a
 * JSON object or a field-order array. IoDriverConfig needs only protocol, host and port; every
 * other member falls back to its default-constructed value, an empty string or 0. IoMapping needs
 * all five keys. FrontendIoMapping has the same five members but may omit protocol_address, which
 * then stays empty. to_mapping turns it into an IoMapping.
 */
#pragma once
// The I/O configuration records: the connection settings of the one field-bus driver, and the
// bindings of program variables to device addresses.

#include <cstdint>
#include <string>
#include <tuple>

#include "brannox/app/record_reader.hpp"

namespace brannox::app {

struct IoDriverConfig {
    std::string protocol;
    std::string host;
    // Read as u16, so a JSON port of 70000 is rejected as an invalid value rather than wrapped.
    std::uint16_t port = 0;
    // Read as u8 with a range check: 300 fails, and an absent key leaves 0.
    std::uint8_t unit_id = 0;
    std::string opcua_endpoint_url;
    std::uint8_t s7_rack = 0;
    std::uint8_t s7_slot = 0;
    std::string mqtt_topic_prefix;
    std::string mqtt_client_id;
    std::string enip_tag_prefix;
    // The defaulted comparison checks every member, so two configs that differ only in an unused
    // protocol's fields compare unequal.
    friend bool operator==(const IoDriverConfig&, const IoDriverConfig&) = default;
};

struct IoMapping {
    std::string variable;
    std::string direction;
    std::string address;
    std::string driver_id;
    std::string protocol_address;
    friend bool operator==(const IoMapping&, const IoMapping&) = default;
};

// The form in which the page sends a mapping with a deployment: `protocol_address` may be left out.
struct FrontendIoMapping {
    std::string variable;
    std::string direction;
    std::string address;
    std::string driver_id;
    std::string protocol_address;
    // Copies positionally into IoMapping's aggregate order; both structs list their members in the
    // same order, and reordering either would silently swap strings.
    IoMapping to_mapping() const {
        return {variable, direction, address, driver_id, protocol_address};
    }
};

}  // namespace brannox::app

namespace brannox::json_read {

template <>
struct RecordSpec<app::IoDriverConfig> {
    using R = app::IoDriverConfig;
    static constexpr std::string_view name = "IoDriverConfig";
    // This tuple order is also the array form's order: [protocol, host, port] alone is accepted
    // because the rest are defaulted, while a two-element array fails as too short for port.
    static constexpr auto fields = std::make_tuple(
        required("protocol", &R::protocol), required("host", &R::host), required("port", &R::port),
        defaulted("unit_id", &R::unit_id), defaulted("opcua_endpoint_url", &R::opcua_endpoint_url),
        defaulted("s7_rack", &R::s7_rack), defaulted("s7_slot", &R::s7_slot),
        defaulted("mqtt_topic_prefix", &R::mqtt_topic_prefix),
        defaulted("mqtt_client_id", &R::mqtt_client_id),
        defaulted("enip_tag_prefix", &R::enip_tag_prefix));
};

template <>
struct RecordSpec<app::IoMapping> {
    using R = app::IoMapping;
    static constexpr std::string_view name = "IoMapping";
    // Every key is required, so an object lacking protocol_address fails with missing field
    // `protocol_address`.
    static constexpr auto fields =
        std::make_tuple(required("variable", &R::variable), required("direction", &R::direction),
                        required("address", &R::address), required("driver_id", &R::driver_id),
                        required("protocol_address", &R::protocol_address));
};

template <>
struct RecordSpec<app::FrontendIoMapping> {
    using R = app::FrontendIoMapping;
    static constexpr std::string_view name = "FrontendIoMapping";
    // Differs from IoMapping's spec only in that protocol_address is defaulted, which gives an
    // empty string when the page leaves it out.
    static constexpr auto fields =
        std::make_tuple(required("variable", &R::variable), required("direction", &R::direction),
                        required("address", &R::address), required("driver_id", &R::driver_id),
                        defaulted("protocol_address", &R::protocol_address));
};

}  // namespace brannox::json_read
