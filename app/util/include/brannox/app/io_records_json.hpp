#pragma once
// The written form of the I/O configuration records: every field, in field order.

#include <nlohmann/json.hpp>

#include "brannox/app/io_records.hpp"

namespace brannox::app {

nlohmann::ordered_json io_driver_config_json(const IoDriverConfig& config);
nlohmann::ordered_json io_mapping_json(const IoMapping& mapping);

}  // namespace brannox::app
