/*
 * Fills IoDriverConfig and IoMapping from a RecordSource and turns them back into ordered JSON.
 * Each reader resets its target and builds a table with one RecordField per key, each holding a
 * lambda that stores into the target by reference. It then hands that table to read_record under
 * the record's type name. The JSON writers emit every field in one fixed order, whatever its
 * value.
 */
#include "brannox/app/files/io_records.hpp"

namespace brannox::app {

ReadResult<Ok> read_io_driver_config(RecordSource& src, IoDriverConfig& c) {
    // Resetting first means keys the source lacks keep their default values instead of whatever
    // the caller's object held before.
    c = IoDriverConfig{};
    // The lambdas capture c by reference and the table lives only for this call, so read_record
    // must use it before returning. Numeric fields go through read_unsigned_into with the label
    // "u16" or "u8".
    const RecordField fields[] = {
        {"protocol", true, [&](RecordSource& s) { return read_into(s, c.protocol); }},
        {"host", true, [&](RecordSource& s) { return read_into(s, c.host); }},
        {"port", true, [&](RecordSource& s) { return read_unsigned_into(s, c.port, "u16"); }},
        {"unit_id", false, [&](RecordSource& s) { return read_unsigned_into(s, c.unit_id, "u8"); }},
        {"opcua_endpoint_url", false,
         [&](RecordSource& s) { return read_into(s, c.opcua_endpoint_url); }},
        {"s7_rack", false, [&](RecordSource& s) { return read_unsigned_into(s, c.s7_rack, "u8"); }},
        {"s7_slot", false, [&](RecordSource& s) { return read_unsigned_into(s, c.s7_slot, "u8"); }},
        {"mqtt_topic_prefix", false,
         [&](RecordSource& s) { return read_into(s, c.mqtt_topic_prefix); }},
        {"mqtt_client_id", false, [&](RecordSource& s) { return read_into(s, c.mqtt_client_id); }},
        {"enip_tag_prefix", false,
         [&](RecordSource& s) { return read_into(s, c.enip_tag_prefix); }},
    };
    return read_record(src, "IoDriverConfig", fields);
}

ReadResult<Ok> read_io_mapping(RecordSource& src, IoMapping& m) {
    // As in the driver reader, the reset keeps earlier contents of m from surviving into the
    // result.
    m = IoMapping{};
    const RecordField fields[] = {
        {"variable", true, [&](RecordSource& s) { return read_into(s, m.variable); }},
        {"direction", true, [&](RecordSource& s) { return read_into(s, m.direction); }},
        {"address", true, [&](RecordSource& s) { return read_into(s, m.address); }},
        {"driver_id", true, [&](RecordSource& s) { return read_into(s, m.driver_id); }},
        {"protocol_address", true,
         [&](RecordSource& s) { return read_into(s, m.protocol_address); }},
    };
    return read_record(src, "IoMapping", fields);
}

// Keys come out in insertion order because ordered_json keeps it. All ten fields are written even
// when empty or zero, so the output always has the same keys.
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

// All five keys are always written, in this order.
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
