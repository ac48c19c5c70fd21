#pragma once
// The fixed description of the application that the shell receives at start: identity, the main
// window, plug-in settings, the grant of shell operations to the page, the file-system scope and
// the embedded web assets.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannox::shell {

struct Asset {
    std::string_view path;  // absolute: "/index.html"
    std::span<const unsigned char> brotli;
    std::size_t size;  // decompressed
};

struct AssetTable {
    std::span<const Asset> assets;                 // sorted by path
    std::vector<std::string_view> script_digests;  // "'sha256-...'"
    const Asset* find(std::string_view path) const;
};

// The table generated at build time from the UI's build output (or the placeholder page).
const AssetTable& embedded_assets();

// Decompressed bytes of an asset; empty when the data are damaged.
std::optional<std::string> decompress(const Asset& asset);
std::string_view mime_type(std::string_view path);

struct Identity {
    std::string product_name = "Brannox PLC";
    std::string version = "2.0.2";
    int major = 2, minor = 0, patch = 2;
    std::string identifier = "com.brannox.brannox-plc";
    std::string package_name = "brannox_plc";
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Brannox PLC";
    int width = 1200;
    int height = 800;
};

// The operations the page may invoke, as "facility|operation".
class Grant {
  public:
    bool allows(std::string_view facility, std::string_view operation) const;
    std::size_t size() const { return entries_.size(); }
    static Grant main_window();

  private:
    std::vector<std::string> entries_;  // sorted
};

struct AppContext {
    Identity identity;
    WindowConfig window;
    nlohmann::json plugin_settings;  // {"deep-link": ..., "updater": ...}
    Grant grant;
    std::vector<std::string> fs_scope;  // allow patterns: "$HOME/**", ...
    const AssetTable* assets = nullptr;
    std::vector<std::uint8_t> window_icon;  // 32x32 RGBA
};

AppContext build_application_context(const AssetTable& assets);

}  // namespace brannox::shell
