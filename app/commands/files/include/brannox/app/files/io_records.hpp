/*
 * Declares the two I/O record kinds a project carries: a driver's connection settings, and the
 * binding of a variable to an address on a driver. Both compare member by member. Each kind has a
 * reader that fills an out parameter from a RecordSource and reports through ReadResult, and a
 * builder for its ordered JSON object.
 */
#pragma once
// The I/O configuration records a project carries, with their JSON form.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brannox/app/record_reader.hpp"

namespace brannox::app {

struct IoDriverConfig {
    std::string protocol;
    std::string host;
    // The fixed widths bound the values: port runs 0 to 65535, and unit_id, s7_rack and s7_slot
    // run 0 to 255. All start at 0.
    std::uint16_t port = 0;
    std::uint8_t unit_id = 0;
    std::string opcua_endpoint_url;
    std::uint8_t s7_rack = 0;
    std::uint8_t s7_slot = 0;
    std::string mqtt_topic_prefix;
    std::string mqtt_client_id;
    std::string enip_tag_prefix;
    bool operator==(const IoDriverConfig&) const = default;
};

struct IoMapping {
    std::string variable;
    std::string direction;
    std::string address;
    std::string driver_id;
    std::string protocol_address;
    bool operator==(const IoMapping&) const = default;
};

ReadResult<Ok> read_io_driver_config(RecordSource& src, IoDriverConfig& out);
ReadResult<Ok> read_io_mapping(RecordSource& src, IoMapping& out);

nlohmann::ordered_json io_driver_config_json(const IoDriverConfig& config);
nlohmann::ordered_json io_mapping_json(const IoMapping& mapping);

}  // namespace brannox::app
