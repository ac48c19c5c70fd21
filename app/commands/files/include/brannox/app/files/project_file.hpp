#pragma once
// The project file: one JSON document with the project's sources and settings.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/app/files/io_records.hpp"
#include "brannox/result.hpp"

namespace brannox::app {

struct ProjectSource {
    std::string name;
    std::string path;
    std::string content;
    bool is_active = false;
    bool operator==(const ProjectSource&) const = default;
};

struct ProjectAiSettings {
    std::string provider;
    std::string model;
    bool streaming = false;
    std::string ollama_endpoint;
    bool operator==(const ProjectAiSettings&) const = default;
};

// A file name with that file's breakpoint lines.
using BreakpointEntry = std::pair<std::string, std::vector<std::uint32_t>>;

struct ProjectFile {
    std::string version;
    std::vector<ProjectSource> files;
    std::optional<IoDriverConfig> io_config;
    std::vector<IoMapping> io_mappings;
    std::uint64_t scan_cycle_ms = 0;
    std::uint64_t max_cycle_ms = 0;
    std::optional<ProjectAiSettings> ai_settings;
    std::vector<std::string> watch_list;
    std::vector<BreakpointEntry> breakpoints;
    std::optional<std::string> target_ip;
    std::optional<std::string> scada_url;
    std::string created_at;
    bool operator==(const ProjectFile&) const = default;
};

// Reads a project from a document's text; a failure text ends with its line and column.
Result<ProjectFile> parse_project_file(std::string_view text);
// Reads a project from a parsed value (a command argument); failure texts carry no position.
Result<ProjectFile> project_file_from_value(const nlohmann::json& value);
// Reads a project from any record source (used by the two above and by argument readers).
ReadResult<Ok> read_project_file(RecordSource& src, ProjectFile& out);

nlohmann::ordered_json project_file_json(const ProjectFile& project);
// Two-space indented text, with no line break after the last brace.
std::string project_file_pretty(const ProjectFile& project);
std::string project_file_compact(const ProjectFile& project);

}  // namespace brannox::app
