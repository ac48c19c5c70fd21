/*
 * Checks the application context built from the embedded assets (identity, main window, plug-in
 * settings, permission grant and file-system scope), then the embedded asset table itself. The
 * table must find paths only by exact match, decompress each asset to its recorded size, hold one
 * or two script digests in hash-source form, and map file extensions to MIME types.
 */
#include "brannox/shell/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brannox::shell {
namespace {

TEST(ApplicationContext, IdentityWindowPluginSettingsAndGrant) {
    auto ctx = build_application_context(embedded_assets());
    EXPECT_EQ(ctx.identity.product_name, "Brannox PLC");
    EXPECT_EQ(ctx.identity.version, "2.0.2");
    EXPECT_TRUE(ctx.identity.identifier.ends_with(".brannox-plc"));
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "Brannox PLC");
    EXPECT_EQ(ctx.window.width, 1200);
    EXPECT_EQ(ctx.window.height, 800);
    EXPECT_EQ(ctx.window_icon.size(), 4096u);

    // The size is asserted first because a non-const operator[] adds any key it does not find,
    // which would hide a missing entry.
    ASSERT_EQ(ctx.plugin_settings.size(), 2u);
    EXPECT_EQ(ctx.plugin_settings["deep-link"]["desktop"]["schemes"],
              nlohmann::json::array({"brannox-plc"}));
    const auto& updater = ctx.plugin_settings["updater"];
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    auto endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    // The placeholders stay literal in the built settings rather than being filled in.
    EXPECT_TRUE(endpoint.ends_with("/update/{{target}}/{{arch}}/{{current_version}}"));

    for (const char* op :
         {"updater|check", "updater|download_and_install", "process|restart", "dialog|open",
          "dialog|save", "dialog|message", "event|listen", "fs|read_text_file",
          "deep-link|get_current", "window|internal_toggle_maximize"})
        EXPECT_TRUE([&] {
            // Each op is split at its bar, so "dialog|open" asks allows("dialog", "open").
            std::string s = op;
            auto bar = s.find('|');
            return ctx.grant.allows(s.substr(0, bar), s.substr(bar + 1));
        }()) << op;
    // The grant is per command, not per plug-in: window and fs each have allowed commands above,
    // yet these are refused.
    EXPECT_FALSE(ctx.grant.allows("window", "set_title"));
    EXPECT_FALSE(ctx.grant.allows("window", "close"));
    EXPECT_FALSE(ctx.grant.allows("fs", "write_file"));
    EXPECT_FALSE(ctx.grant.allows("shell", "open"));
    EXPECT_EQ(ctx.fs_scope, (std::vector<std::string>{"$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**",
                                                      "$DOCUMENT/**"}));
}

TEST(AssetTable, ExactPathsDecompressToTheSourceFiles) {
    const auto& table = embedded_assets();
    ASSERT_NE(table.find("/index.html"), nullptr);
    // Lookup is exact: a different case, no leading slash or an extra trailing slash all miss.
    EXPECT_EQ(table.find("/INDEX.HTML"), nullptr);
    EXPECT_EQ(table.find("index.html"), nullptr);
    EXPECT_EQ(table.find("/index.html/"), nullptr);
    for (const auto& asset : table.assets) {
        auto bytes = decompress(asset);
        ASSERT_TRUE(bytes) << asset.path;
        EXPECT_EQ(bytes->size(), asset.size);
        // Brotli can make incompressible input slightly larger; this bounds that growth at 16
        // bytes.
        EXPECT_LT(asset.brotli.size(), asset.size + 16) << asset.path;
    }
    auto html = decompress(*table.find("/index.html"));
    EXPECT_NE(html->find("Brannox PLC"), std::string::npos);
    EXPECT_GE(table.script_digests.size(), 1u);
    EXPECT_LE(table.script_digests.size(), 2u);
    for (auto d : table.script_digests) {
        // 53 characters are the opening quote, "sha256-" (7), 44 base64 characters for a 32-byte
        // hash and the closing quote.
        EXPECT_EQ(d.size(), 53u);
        EXPECT_TRUE(d.starts_with("'sha256-"));
    }
    EXPECT_EQ(mime_type("/assets/x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type("/assets/x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("/logo.svg"), "image/svg+xml");
}

}  // namespace
}  // namespace brannox::shell
