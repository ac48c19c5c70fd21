/*
 * Reads a ProjectFile from JSON text or from an already parsed value, and writes it back as
 * ordered JSON, pretty or compact. project_file_json always emits version, files, scan_cycle_ms,
 * max_cycle_ms and created_at. It adds the I/O, AI, watch, breakpoint, target and SCADA keys only
 * when they are set or non-empty.
 */
#include "brannox/app/files/project_file.hpp"

#include "brannox/app/io_records_json.hpp"
#include "brannox/app/json_text_reader.hpp"

namespace brannox::app {
Result<ProjectFile> parse_project_file(std::string_view text) {
    return json_read::read_text<ProjectFile>(text);
}

Result<ProjectFile> project_file_from_value(const nlohmann::json& value) {
    return json_read::read<ProjectFile>(value);
}

// Key order follows the assignments below because ordered_json keeps insertion order; each file
// entry always carries is_active, even when false.
nlohmann::ordered_json project_file_json(const ProjectFile& p) {
    using nlohmann::ordered_json;
    ordered_json j = ordered_json::object();
    j["version"] = p.version;
    ordered_json files = ordered_json::array();
    for (const auto& f : p.files) {
        ordered_json o;
        o["name"] = f.name;
        o["path"] = f.path;
        o["content"] = f.content;
        o["is_active"] = f.is_active;
        files.push_back(std::move(o));
    }
    j["files"] = std::move(files);
    // Parts that are unset or empty are left out rather than written as null or an empty array.
    if (p.io_config) j["io_config"] = io_driver_config_json(*p.io_config);
    if (!p.io_mappings.empty()) {
        ordered_json list = ordered_json::array();
        for (const auto& m : p.io_mappings) list.push_back(io_mapping_json(m));
        j["io_mappings"] = std::move(list);
    }
    j["scan_cycle_ms"] = p.scan_cycle_ms;
    j["max_cycle_ms"] = p.max_cycle_ms;
    if (p.ai_settings) {
        ordered_json a;
        a["provider"] = p.ai_settings->provider;
        a["model"] = p.ai_settings->model;
        a["streaming"] = p.ai_settings->streaming;
        a["ollama_endpoint"] = p.ai_settings->ollama_endpoint;
        j["ai_settings"] = std::move(a);
    }
    if (!p.watch_list.empty()) j["watch_list"] = p.watch_list;
    if (!p.breakpoints.empty()) {
        ordered_json list = ordered_json::array();
        // Each breakpoint becomes a two-element array: a file "main.st" with lines {3, 7} is
        // written as ["main.st",[3,7]].
        for (const auto& [file, lines] : p.breakpoints) {
            ordered_json entry = ordered_json::array();
            entry.push_back(file);
            entry.push_back(ordered_json(lines));
            list.push_back(std::move(entry));
        }
        j["breakpoints"] = std::move(list);
    }
    if (p.target_ip) j["target_ip"] = *p.target_ip;
    if (p.scada_url) j["scada_url"] = *p.scada_url;
    j["created_at"] = p.created_at;
    return j;
}

// Indents two spaces, leaves non-ASCII as is, and error_handler_t::replace writes invalid UTF-8 as
// U+FFFD instead of throwing.
std::string project_file_pretty(const ProjectFile& p) {
    return project_file_json(p).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Indent -1 gives a single line with no added whitespace; UTF-8 handling is the same as the pretty
// form.
std::string project_file_compact(const ProjectFile& p) {
    return project_file_json(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brannox::app
