#include "brannox/app/files/project_file.hpp"

namespace brannox::app {
namespace {

ReadResult<Ok> read_source(RecordSource& src, ProjectSource& f) {
    f = ProjectSource{};
    const RecordField fields[] = {
        {"name", true, [&](RecordSource& s) { return read_into(s, f.name); }},
        {"path", true, [&](RecordSource& s) { return read_into(s, f.path); }},
        {"content", true, [&](RecordSource& s) { return read_into(s, f.content); }},
        {"is_active", false, [&](RecordSource& s) { return read_into(s, f.is_active); }},
    };
    return read_record(src, "ProjectSource", fields);
}

ReadResult<Ok> read_ai_settings(RecordSource& src, ProjectAiSettings& a) {
    a = ProjectAiSettings{};
    const RecordField fields[] = {
        {"provider", true, [&](RecordSource& s) { return read_into(s, a.provider); }},
        {"model", true, [&](RecordSource& s) { return read_into(s, a.model); }},
        {"streaming", false, [&](RecordSource& s) { return read_into(s, a.streaming); }},
        {"ollama_endpoint", true, [&](RecordSource& s) { return read_into(s, a.ollama_endpoint); }},
    };
    return read_record(src, "ProjectAiSettings", fields);
}

// A breakpoint entry is the pair [file name, [line, ...]].
ReadResult<Ok> read_breakpoint_entry(RecordSource& src, BreakpointEntry& e) {
    constexpr std::string_view expect = "a tuple of size 2";
    if (auto b = src.begin_array(expect); !b) return b;
    ReadResult<Ok> body = [&]() -> ReadResult<Ok> {
        for (int k = 0; k < 2; ++k) {
            auto more = src.next_element();
            if (!more) return unexpected(std::move(more).error());
            if (!*more)
                return read_fail("invalid length " + std::to_string(k) + ", expected " +
                                 std::string(expect));
            auto r = k == 0 ? read_into(src, e.first)
                            : read_list(src, [&](RecordSource& s) -> ReadResult<Ok> {
                                  std::uint32_t line = 0;
                                  if (auto l = read_unsigned_into(s, line, "u32"); !l) return l;
                                  e.second.push_back(line);
                                  return Ok{};
                              });
            if (!r) return r;
        }
        return Ok{};
    }();
    auto end = src.end_array();
    if (!body) return unexpected(src.locate(std::move(body).error()));
    if (!end) return unexpected(src.locate(std::move(end).error()));
    return Ok{};
}

template <typename T, typename F>
ReadResult<Ok> read_vector(RecordSource& src, std::vector<T>& out, F read_one) {
    out.clear();
    return read_list(src, [&](RecordSource& s) -> ReadResult<Ok> {
        T item{};
        if (auto r = read_one(s, item); !r) return r;
        out.push_back(std::move(item));
        return Ok{};
    });
}

ReadResult<Ok> read_string_value(RecordSource& s, std::string& out) { return read_into(s, out); }

}  // namespace

ReadResult<Ok> read_project_file(RecordSource& src, ProjectFile& p) {
    p = ProjectFile{};
    const RecordField fields[] = {
        {"version", true, [&](RecordSource& s) { return read_into(s, p.version); }},
        {"files", true, [&](RecordSource& s) { return read_vector(s, p.files, read_source); }},
        {"io_config", false,
         [&](RecordSource& s) { return read_optional(s, p.io_config, read_io_driver_config); }},
        {"io_mappings", false,
         [&](RecordSource& s) { return read_vector(s, p.io_mappings, read_io_mapping); }},
        {"scan_cycle_ms", true,
         [&](RecordSource& s) { return read_unsigned_into(s, p.scan_cycle_ms, "u64"); }},
        {"max_cycle_ms", true,
         [&](RecordSource& s) { return read_unsigned_into(s, p.max_cycle_ms, "u64"); }},
        {"ai_settings", false,
         [&](RecordSource& s) { return read_optional(s, p.ai_settings, read_ai_settings); }},
        {"watch_list", false, [&](RecordSource& s) { return read_into(s, p.watch_list); }},
        {"breakpoints", false,
         [&](RecordSource& s) { return read_vector(s, p.breakpoints, read_breakpoint_entry); }},
        {"target_ip", false,
         [&](RecordSource& s) { return read_optional(s, p.target_ip, read_string_value); }},
        {"scada_url", false,
         [&](RecordSource& s) { return read_optional(s, p.scada_url, read_string_value); }},
        {"created_at", true, [&](RecordSource& s) { return read_into(s, p.created_at); }},
    };
    return read_record(src, "ProjectFile", fields);
}

Result<ProjectFile> parse_project_file(std::string_view text) {
    JsonTextSource src(text);
    ProjectFile p;
    if (auto r = read_project_file(src, p); !r) return fail(std::move(r).error().text);
    if (auto r = src.finish(); !r) return fail(std::move(r).error().text);
    return p;
}

Result<ProjectFile> project_file_from_value(const nlohmann::json& value) {
    JsonValueSource src(value);
    ProjectFile p;
    if (auto r = read_project_file(src, p); !r) return fail(std::move(r).error().text);
    return p;
}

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

std::string project_file_pretty(const ProjectFile& p) {
    return project_file_json(p).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string project_file_compact(const ProjectFile& p) {
    return project_file_json(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brannox::app
