/*
 * Keeps the running program up to date as the "updater" plug-in. check fetches a JSON release
 * description for this platform, validates it and compares versions; a newer release is stored as
 * pending. download fetches the pending release's file within size limits and keeps it only if its
 * minisign signature matches the configured public key. install then writes those bytes over the
 * executable through a temporary file and a rename. The steps must come in that order, since
 * download needs a pending release and install needs verified bytes, and both are kept in
 * UpdaterState behind one mutex.
 */
#include "brannox/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "brannox/minisign.hpp"
#include "brannox/shell/plugins.hpp"

namespace brannox::shell {

namespace fs = std::filesystem;

namespace {

// Together with kArch it forms the platform key, e.g. "linux-x86_64", and fills the {{target}} and
// {{arch}} placeholders.
constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif
// A release description is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxDescriptionBytes = 1 << 20;

// Each search restarts after the inserted text, so a replacement that contains the pattern is not
// replaced again.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// Appends the system's message for err after a colon.
std::string os_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// core holds the major, minor and patch numbers; build metadata after '+' is not kept.
struct Version {
    unsigned long long core[3] = {};
    std::string pre;  // pre-release identifiers, empty for a release
};

Result<Version> parse_version(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    Version v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(s.substr(dash + 1));
        s = s.substr(0, dash);
        if (v.pre.empty()) return fail("invalid version " + std::string(text));
    }
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return fail("invalid version " + std::string(text));
        auto part = s.substr(0, dot);
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
        // An empty part, as in "1..3", or characters after the digits make the version invalid.
        if (part.empty() || ec != std::errc() || p != part.data() + part.size())
            return fail("invalid version " + std::string(text));
        s = i < 2 ? s.substr(dot + 1) : std::string_view();
    }
    return v;
}

// Pre-release precedence: identifiers compared one by one, numeric ones as numbers and below
// alphanumeric ones; a shorter list that is a prefix comes first.
int compare_pre(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (true) {
            auto dot = s.find('.', at);
            out.push_back(s.substr(at, dot - at));
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        return out;
    };
    auto numeric = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    auto x = split(a), y = split(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] == y[i]) continue;
        const bool nx = numeric(x[i]), ny = numeric(y[i]);
        if (nx && ny) {
            // Numeric identifiers compare by length first and then as text, which orders "9" below
            // "10" without converting them.
            if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
            return x[i] < y[i] ? -1 : 1;
        }
        if (nx != ny) return nx ? -1 : 1;
        return x[i] < y[i] ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

// An empty variable counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Writes until every byte is out, retrying after EINTR and carrying on after short writes.
Result<Ok> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error("cannot write the new executable", errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

}  // namespace

// Fills the three placeholders; for example "/{{target}}/{{arch}}/{{current_version}}" with linux,
// x86_64 and 1.0.0 gives "/linux/x86_64/1.0.0".
std::string update_endpoint_url(std::string_view endpoint_template, std::string_view target,
                                std::string_view arch, std::string_view current_version) {
    std::string url(endpoint_template);
    url = replace_all(std::move(url), "{{target}}", target);
    url = replace_all(std::move(url), "{{arch}}", arch);
    return replace_all(std::move(url), "{{current_version}}", current_version);
}

// Both versions must parse, otherwise the parse error is returned. The core numbers decide first.
// With equal cores a release beats a pre-release, so 1.2.0 is newer than 1.2.0-beta but not the
// other way round, and two equal releases give false.
Result<bool> is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    if (!a) return fail(a.error());
    auto b = parse_version(current);
    if (!b) return fail(b.error());
    for (int i = 0; i < 3; ++i)
        if (a->core[i] != b->core[i]) return a->core[i] > b->core[i];
    if (a->pre.empty() || b->pre.empty()) return a->pre.empty() && !b->pre.empty();
    return compare_pre(a->pre, b->pre) > 0;
}

// Parses the JSON release description without exceptions. version is required text and must parse
// as a version, while notes and pub_date are optional text. platforms must hold an object under
// the given platform key, with text url and signature fields. The signature is base64-decoded
// here, so later steps get raw bytes.
Result<Release> parse_release_description(std::string_view body, std::string_view platform) {
    const std::string prefix = "malformed release description: ";
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(prefix + "not a JSON object");
    auto text = [&](const nlohmann::json& o, const char* key, bool required,
                    std::string& out) -> Result<Ok> {
        if (!o.contains(key)) {
            if (required) return fail(prefix + "missing \"" + key + "\"");
            return Ok{};
        }
        if (!o[key].is_string()) return fail(prefix + "\"" + key + "\" is not text");
        out = o[key].get<std::string>();
        return Ok{};
    };
    Release r;
    // Each entry names a field, whether it must be present and where its text goes; a missing
    // optional field leaves its target empty.
    for (auto [key, required, out] : {std::tuple<const char*, bool, std::string*>{"version", true, &r.version},
                                      {"notes", false, &r.notes},
                                      {"pub_date", false, &r.date}})
        if (auto ok = text(j, key, required, *out); !ok) return fail(ok.error());
    if (auto v = parse_version(r.version); !v) return fail(prefix + v.error());
    if (!j.contains("platforms") || !j["platforms"].is_object())
        return fail(prefix + "missing \"platforms\"");
    const std::string key(platform);
    if (!j["platforms"].contains(key) || !j["platforms"][key].is_object())
        return fail(prefix + "no release for " + key);
    const auto& p = j["platforms"][key];
    if (auto ok = text(p, "url", true, r.url); !ok) return fail(ok.error());
    std::string signature_b64;
    if (auto ok = text(p, "signature", true, signature_b64); !ok) return fail(ok.error());
    auto signature = minisign::base64_decode(signature_b64);
    if (!signature) return fail(prefix + "\"signature\" is not base64 text");
    r.signature = std::move(*signature);
    if (p.contains("size")) {
        // Negative, fractional and zero sizes are rejected, since JSON only reports non-negative
        // integers as unsigned.
        if (!p["size"].is_number_unsigned() || p["size"].get<std::uint64_t>() == 0)
            return fail(prefix + "\"size\" is not a positive whole number");
        r.size = p["size"].get<std::size_t>();
    }
    return r;
}

// Replaces the file atomically. The new bytes go into a temporary file in the same folder, get the
// old file's mode and are flushed. The temporary file is then renamed over the target, so the path
// always holds either the old or the new program. Symlinks are resolved first, so the file they
// point to is replaced and the link itself stays.
Result<Ok> replace_executable(const fs::path& executable, std::string_view bytes) {
    std::error_code ec;
    const fs::path target = fs::canonical(executable, ec);
    if (ec) return fail("cannot find the installed executable " + executable.string() + ": " + ec.message());
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0)
        return fail(os_error("cannot read " + target.string(), errno));
    // Placed in the target's folder so the rename stays on one filesystem; mkostemp fills in the
    // XXXXXX.
    std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_error("cannot create a file beside " + target.string(), errno));
    // Any failure after the temporary file exists closes it and removes it.
    auto abandon = [&](std::string why) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(why));
    };
    if (auto w = write_all(fd, bytes); !w) return abandon(w.error());
    // Copies the permission bits from the old file, including setuid, setgid and sticky.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(os_error("cannot set the file mode", errno));
    // The data reaches the disk before the rename makes the name point at it.
    if (::fsync(fd) != 0) return abandon(os_error("cannot write the new executable", errno));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return fail(os_error("cannot write the new executable", errno));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // errno is saved here because unlink may change it.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error("cannot replace " + target.string(), err));
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the update.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return Ok{};
}

// ---- the plug-in -------------------------------------------------------------------------

namespace {

// m guards both fields, and check clears verified whenever it sets a new pending release.
struct UpdaterState {
    std::mutex m;
    std::optional<Release> pending;     // from the last check that found an update
    std::optional<std::string> verified;  // downloaded and verified bytes of `pending`
};

class UpdaterPlugin : public Plugin {
  public:
    explicit UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "updater"; }

    // Needs plugin_settings.updater.pubkey as text. The endpoint and CA file come from the options
    // first, then from BRANNOX_UPDATER_ENDPOINT or BRANNOX_UPDATER_CA_FILE, then from the
    // settings' first endpoint; the CA file otherwise stays empty.
    Result<Ok> init(const AppHandle& app) override {
        const auto& s = app.context().plugin_settings;
        if (!s.contains("updater") || !s["updater"].contains("pubkey") ||
            !s["updater"]["pubkey"].is_string())
            return fail("updater settings are missing");
        pubkey_ = s["updater"]["pubkey"].get<std::string>();
        std::string endpoint;
        if (s["updater"].contains("endpoints") && s["updater"]["endpoints"].is_array() &&
            !s["updater"]["endpoints"].empty() && s["updater"]["endpoints"][0].is_string())
            endpoint = s["updater"]["endpoints"][0].get<std::string>();
        endpoint_ = options_.endpoint.value_or(env_or("BRANNOX_UPDATER_ENDPOINT", endpoint));
        ca_file_ = options_.ca_file.value_or(env_or("BRANNOX_UPDATER_CA_FILE", ""));
        version_ = app.context().identity.version;
        if (!options_.executable) (void)running_program_path();  // named before any replacement
        return Ok{};
    }

    // Arguments are ignored. Unknown operations are refused at once on the caller's thread. The
    // others do network or file work, so they run on the blocking pool and reply from there, and
    // an exception from a job becomes a failure reply.
    void invoke(const AppHandle& app, std::string_view op, Json, Responder respond) override {
        std::function<Reply()> job;
        if (op == "check")
            job = [this] { return check(); };
        else if (op == "download")
            job = [this]() -> Reply {
                if (auto d = download_verified(); !d) return fail(d.error());
                return std::string("null");
            };
        else if (op == "install")
            job = [this] { return install(); };
        else if (op == "download_and_install")
            job = [this]() -> Reply {
                if (auto d = download_verified(); !d) return fail(d.error());
                return install();
            };
        else
            return respond(fail("updater: unknown operation " + std::string(op)));
        boost::asio::post(app.runtime().blocking_pool(),
                          [job = std::move(job), respond = std::move(respond)] {
                              try {
                                  respond(job());
                              } catch (const std::exception& e) {
                                  respond(fail(std::string("update failed: ") + e.what()));
                              }
                          });
    }

  private:
    // Asks the configured server about a release for this platform and version. A 204, or a
    // release that is not newer than the running version, means none is available and clears any
    // pending update. A newer release becomes pending with no verified bytes yet. The reply is
    // JSON, e.g. {"available":false,"currentVersion":"1.0.0"}.
    Reply check() {
        if (endpoint_.empty()) return fail("update check failed: no update server is configured");
        const std::string url = update_endpoint_url(endpoint_, kTarget, kArch, version_);
        // The description is capped at kMaxDescriptionBytes.
        auto res = https_get(url, {ca_file_, kMaxDescriptionBytes});
        if (!res) return fail("update check failed: " + res.error());
        Json answer = {{"available", false}, {"currentVersion", version_}};
        if (res->status == 204) {
            forget();
            return answer.dump();
        }
        if (res->status != 200)
            return fail("update check failed: the server answered status " + std::to_string(res->status));
        auto release = parse_release_description(res->body, std::string(kTarget) + "-" + std::string(kArch));
        if (!release) return fail("update check failed: " + release.error());
        auto newer = is_newer_version(release->version, version_);
        if (!newer) return fail("update check failed: " + newer.error());
        if (!*newer) {
            forget();
            return answer.dump();
        }
        answer = {{"available", true},       {"version", release->version},
                  {"notes", release->notes}, {"date", release->date},
                  {"currentVersion", version_}};
        std::lock_guard lk(state_.m);
        state_.pending = std::move(*release);
        state_.verified.reset();
        return answer.dump();
    }

    void forget() {
        std::lock_guard lk(state_.m);
        state_.pending.reset();
        state_.verified.reset();
    }

    // Downloads the pending release and keeps its bytes only after the signature checks out. The
    // lock is released during the download, so a new check may replace the pending release in the
    // meantime. The URL comparison at the end refuses bytes for a release that is no longer
    // pending.
    Result<Ok> download_verified() {
        std::optional<Release> release;
        {
            std::lock_guard lk(state_.m);
            release = state_.pending;
        }
        if (!release) return fail("update refused: no update is pending (check for updates first)");
        auto key = minisign::parse_public_key_setting(pubkey_);
        if (!key) return fail("update refused: the configured public key is invalid: " + key.error());
        // The cap is max_download_bytes, or the declared size when that is smaller. For example, a
        // 40 MB release under a 100 MB cap is fetched with a 40 MB cap, while a 200 MB one is
        // refused before any download.
        std::size_t limit = options_.max_download_bytes;
        if (release->size) {
            if (*release->size > limit)
                return fail("update refused: the release is larger than " + std::to_string(limit) + " bytes");
            limit = *release->size;
        }
        auto res = https_get(release->url, {ca_file_, limit});
        if (!res) return fail("update refused: " + res.error());
        if (res->status != 200)
            return fail("update refused: the download answered status " + std::to_string(res->status));
        // When a size is declared, the body must match it exactly.
        if (release->size && res->body.size() != *release->size)
            return fail("update refused: downloaded " + std::to_string(res->body.size()) +
                        " bytes, the release has " + std::to_string(*release->size));
        if (res->body.empty()) return fail("update refused: the download is empty");
        // The signature covers the whole downloaded body and is checked with the configured public
        // key.
        if (auto ok = minisign::verify(*key, release->signature, res->body); !ok)
            return fail("update refused: " + ok.error());
        std::lock_guard lk(state_.m);
        if (!state_.pending || state_.pending->url != release->url)
            return fail("update refused: the pending update changed during the download");
        state_.verified = std::move(res->body);
        return Ok{};
    }

    // Writes the verified bytes over the executable named in the options, or over the running
    // program when none is given. It then clears the pending state, so another install needs a new
    // check and download.
    Reply install() {
        std::optional<std::string> bytes;
        {
            std::lock_guard lk(state_.m);
            // The bytes are copied so the file is written without holding the lock.
            bytes = state_.verified;
        }
        if (!bytes) return fail("update refused: nothing verified to install (download it first)");
        const fs::path exe = options_.executable.value_or(fs::path(running_program_path()));
        if (auto r = replace_executable(exe, *bytes); !r) return fail("update failed: " + r.error());
        forget();
        return std::string("null");
    }

    UpdaterOptions options_;
    std::string pubkey_, endpoint_, ca_file_, version_;
    UpdaterState state_;
};

}  // namespace

// Creates the plug-in; its settings are read later, in init.
std::unique_ptr<Plugin> updater_plugin_with(UpdaterOptions options) {
    return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace brannox::shell
