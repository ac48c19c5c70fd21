/*
 * Turns an I/O driver configuration and an I/O mapping into ordered JSON objects. Each object has
 * one key per field, named after that field, and the keys appear in the order they are assigned
 * here, so serialized output keeps that order.
 */
#include "brannox/app/io_records_json.hpp"

namespace brannox::app {

nlohmann::ordered_json io_driver_config_json(const IoDriverConfig& c) {
    nlohmann::ordered_json j;
    j["protocol"] = c.protocol;
    j["host"] = c.host;
    j["port"] = c.port;
    j["unit_id"] = c.unit_id;
    j["opcua_endpoint_url"] = c.opcua_endpoint_url;
    j["s7_rack"] = c.s7_rack;
    j["s7_slot"] = c.s7_slot;
    j["mqtt_topic_prefix"] = c.mqtt_topic_prefix;
    j["mqtt_client_id"] = c.mqtt_client_id;
    j["enip_tag_prefix"] = c.enip_tag_prefix;
    return j;
}

nlohmann::ordered_json io_mapping_json(const IoMapping& m) {
    nlohmann::ordered_json j;
    j["variable"] = m.variable;
    j["direction"] = m.direction;
    j["address"] = m.address;
    j["driver_id"] = m.driver_id;
    j["protocol_address"] = m.protocol_address;
    return j;
}

}  // namespace brannox::app
