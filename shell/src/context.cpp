/*
 * Supplies the application's fixed context: lookup and Brotli decompression of embedded assets,
 * content types by file extension, the command grant of the main window, and the assembled
 * AppContext with plugin settings, file-system scope, asset table and window icon.
 * AssetTable::find depends on the assets being sorted by path, and Grant keeps its entries as
 * sorted "facility|operation" strings so allows() can binary-search them.
 */
#include "brannox/shell/context.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace brannox::shell {

const Asset* AssetTable::find(std::string_view path) const {
    // Binary search, so assets must be sorted ascending by path; a lower_bound that lands on a
    // different path means absent, never a neighbouring entry.
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    if (it == assets.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> decompress(const Asset& asset) {
    // The buffer is sized from the asset's recorded uncompressed size; a stream needing more space
    // fails, and a shorter result is rejected too, so any mismatch between size and data gives
    // nullopt.
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return out;
}

std::string_view mime_type(std::string_view path) {
    // The extension is whatever follows the last dot, compared case-sensitively: "app.min.js"
    // gives "js", while "README" and "logo.PNG" both fall through to application/octet-stream.
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "ttf") return "font/ttf";
    if (ext == "wasm") return "application/wasm";
    if (ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

bool Grant::allows(std::string_view facility, std::string_view operation) const {
    std::string key;
    key.reserve(facility.size() + operation.size() + 1);
    // Same key form main_window stores: ("fs", "read_file") becomes "fs|read_file".
    key.append(facility).append("|").append(operation);
    return std::binary_search(entries_.begin(), entries_.end(), key);
}

Grant Grant::main_window() {
    struct Row {
        const char* facility;
        std::vector<const char*> ops;
    };
    // Every command the main window may call, grouped by facility; flattening below makes one
    // entry per operation.
    const Row rows[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"deep-link", {"get_current"}},
        {"dialog", {"message", "open", "save"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "remove", "rename", "write_text_file"}},
        {"process", {"exit", "restart"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    Grant g;
    for (const auto& row : rows)
        for (const char* op : row.ops) g.entries_.push_back(std::string(row.facility) + "|" + op);
    // Required by allows(), whose binary_search needs sorted entries; the table above is not in
    // alphabetical order.
    std::sort(g.entries_.begin(), g.entries_.end());
    return g;
}

AppContext build_application_context(const AssetTable& assets) {
    AppContext ctx;
    // Settings keyed by plugin name: the deep-link scheme, and for the updater its endpoint
    // template, whose placeholders update_endpoint_url fills, plus the public key that release
    // signatures are checked against.
    ctx.plugin_settings = nlohmann::json::object();
    ctx.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"brannox-plc"}}}}};
    ctx.plugin_settings["updater"] = {
        {"endpoints",
         {"https://updates.brannox.com/update/{{target}}/{{arch}}/{{current_version}}"}},
        // Public half of the release-signing key (minisign key file, base64): a build setting.
        {"pubkey", BRANNOX_UPDATER_PUBKEY}};
    ctx.grant = Grant::main_window();
    // Each pattern ends in "**" to cover everything below the home, download, desktop and document
    // directories.
    ctx.fs_scope = {"$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**", "$DOCUMENT/**"};
    // Only a pointer is stored, so the asset table must outlive the returned context.
    ctx.assets = &assets;
    // 32 by 32 pixels of four bytes each, the exact size run_desktop requires before using it as
    // the window icon with an alpha channel; byte 3 of every pixel is 0xff.
    ctx.window_icon.assign(32 * 32 * 4, 0);
    for (std::size_t i = 0; i < 32 * 32; ++i) {  // a plain green square
        ctx.window_icon[i * 4 + 1] = 0xc5;
        ctx.window_icon[i * 4 + 0] = 0x22;
        ctx.window_icon[i * 4 + 2] = 0x5e;
        ctx.window_icon[i * 4 + 3] = 0xff;
    }
    return ctx;
}

}  // namespace brannox::shell
