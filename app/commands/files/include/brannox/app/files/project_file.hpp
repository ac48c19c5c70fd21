#pragma once
// The project file: one JSON document with the project's sources and settings.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/app/io_records.hpp"
#include "brannox/app/record_reader.hpp"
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

nlohmann::ordered_json project_file_json(const ProjectFile& project);
// Two-space indented text, with no line break after the last brace.
std::string project_file_pretty(const ProjectFile& project);
std::string project_file_compact(const ProjectFile& project);

}  // namespace brannox::app

namespace brannox::json_read {

template <>
struct RecordSpec<app::ProjectSource> {
    using R = app::ProjectSource;
    static constexpr std::string_view name = "ProjectSource";
    static constexpr auto fields =
        std::make_tuple(required("name", &R::name), required("path", &R::path),
                        required("content", &R::content), defaulted("is_active", &R::is_active));
};

template <>
struct RecordSpec<app::ProjectAiSettings> {
    using R = app::ProjectAiSettings;
    static constexpr std::string_view name = "ProjectAiSettings";
    static constexpr auto fields = std::make_tuple(
        required("provider", &R::provider), required("model", &R::model),
        defaulted("streaming", &R::streaming), required("ollama_endpoint", &R::ollama_endpoint));
};

template <>
struct RecordSpec<app::ProjectFile> {
    using R = app::ProjectFile;
    static constexpr std::string_view name = "ProjectFile";
    static constexpr auto fields = std::make_tuple(
        required("version", &R::version), required("files", &R::files),
        defaulted("io_config", &R::io_config), defaulted("io_mappings", &R::io_mappings),
        required("scan_cycle_ms", &R::scan_cycle_ms), required("max_cycle_ms", &R::max_cycle_ms),
        defaulted("ai_settings", &R::ai_settings), defaulted("watch_list", &R::watch_list),
        defaulted("breakpoints", &R::breakpoints), defaulted("target_ip", &R::target_ip),
        defaulted("scada_url", &R::scada_url), required("created_at", &R::created_at));
};

}  // namespace brannox::json_read
