#pragma once
// The desktop shell's updater: asks the update server for the release description of this
// platform, downloads the release over HTTPS, verifies its minisign signature against the
// configured public key and only then replaces the installed executable.
//
// The release description (the update server's JSON answer for
// /update/{target}/{arch}/{current_version}; "204 No Content" means no update):
//
//   {
//     "version": "2.0.3",                  semantic version of the release (a leading "v" is allowed)
//     "notes": "What changed",             release notes (optional, text)
//     "pub_date": "2026-12-01T08:00:00Z",  publication date, RFC 3339 (optional, text)
//     "platforms": {
//       "linux-x86_64": {                  one entry per "{target}-{arch}"
//         "url": "https://.../brannox-plc",   the executable itself; HTTPS only, no redirects
//         "signature": "...",                 the minisign signature file of it, as base64
//         "size": 12345678                    its length in bytes (optional; checked when given)
//       }
//     }
//   }
//
// Release files are signed with tools/sign (`brannox-sign sign -s KEY -m FILE`), the signature
// file base64-encoded into "signature".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brannox/result.hpp"
#include "brannox/shell/shell.hpp"

namespace brannox::shell {

struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;  // the signature file's text
    std::optional<std::size_t> size;
};

// "{{target}}", "{{arch}}" and "{{current_version}}" replaced.
std::string update_endpoint_url(std::string_view endpoint_template, std::string_view target,
                                std::string_view arch, std::string_view current_version);
// The platform's release from a description; errors begin with "malformed release description".
Result<Release> parse_release_description(std::string_view body, std::string_view platform);
// Semantic version precedence: true when `candidate` is newer than `current`.
Result<bool> is_newer_version(std::string_view candidate, std::string_view current);
// Replaces `executable` (the file a symbolic link points to) by `bytes`: a temporary file beside
// it, the old file's mode, fsync, then one rename. On failure the old file stays as it was.
Result<Ok> replace_executable(const std::filesystem::path& executable, std::string_view bytes);

struct HttpsGetOptions {
    std::string ca_file;  // empty: the system's CA store
    std::size_t max_bytes = 0;
};
struct HttpsResponse {
    long status = 0;
    std::string body;
};
// One GET over HTTPS: any other scheme, a redirect, a body longer than `max_bytes` and a
// truncated body are errors; certificates and host names are checked.
Result<HttpsResponse> https_get(const std::string& url, const HttpsGetOptions& options);

struct UpdaterOptions {
    // Defaults: the running program; BRANNOX_UPDATER_ENDPOINT and BRANNOX_UPDATER_CA_FILE from
    // the environment (tests point the updater at a local server), else the context's endpoint
    // and the system's CA store.
    std::optional<std::filesystem::path> executable;
    std::optional<std::string> endpoint;
    std::optional<std::string> ca_file;
    std::size_t max_download_bytes = std::size_t(512) << 20;
};
std::unique_ptr<Plugin> updater_plugin_with(UpdaterOptions options);

}  // namespace brannox::shell
