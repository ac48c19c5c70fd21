#pragma once
// Built-in example programs and the skeletons of new program organisation units.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::app {

struct SampleTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::string source;
};

// The eight example programs, in the order the user interface lists them.
std::vector<SampleTemplate> sample_templates();
nlohmann::ordered_json sample_templates_json(const std::vector<SampleTemplate>& templates);

// The skeleton of a new "program", "function_block" or "function" named `name`;
// "Unknown POU type" for any other `pou_type`.
Result<std::string> new_pou_source(std::string_view name, std::string_view pou_type);

}  // namespace brannox::app
